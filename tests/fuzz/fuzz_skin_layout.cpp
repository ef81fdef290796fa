// Fuzz target: a window layout (skin XML) read into a form, without an archive.
#include <cstdint>
#include <string>

#include "skin/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto form = skin::Form::Parse(nullptr, xml, &error);
  if (form) {
    form->SetSize(form->size());
    form->FindControl("close");
  }
  return 0;
}
