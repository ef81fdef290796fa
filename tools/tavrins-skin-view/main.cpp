// tavrins-skin-view LAYOUT.xml --out shot.png [--set NAME.ATTRIBUTE=VALUE]... [--click NAME]...
//                  [--size W,H] [--skin FILE.zip]
// tavrins-skin-view LAYOUT.xml --window [--class NAME] [--set ...]
// Renders a layout of the built-in skin off screen (changes and clicks applied in the order
// given), or opens it as a real window that prints its notifications and closes with close_btn.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "skin/archive.h"
#include "skin/form.h"
#include "skin/window.h"

namespace {

// The stream is a parameter because --help prints to standard output and exits with 0, while Usage
// prints to standard error for status 2.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: tavrins-skin-view LAYOUT.xml --out shot.png [--set NAME.ATTRIBUTE=VALUE]... [--click NAME]...\n"
               "                         [--size W,H] [--skin FILE.zip]\n"
               "       tavrins-skin-view LAYOUT.xml --window [--class NAME] [--set NAME.ATTRIBUTE=VALUE]...\n"
               "Exit status: 0 done; 1 the layout or picture could not be loaded, drawn or saved;\n"
               "2 usage error.\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

void Print(const skin::Notify& n) {
  std::printf("%s %s %ld\n", n.type.c_str(), n.name.c_str(), long(n.wparam));
  std::fflush(stdout);
}

// One --set or --click. For a click, arg is the control's name; otherwise it is the whole
// NAME.ATTRIBUTE=VALUE text. Both kinds share one list so that their order on the command line is
// kept.
struct Step {
  bool click;
  std::string arg;
};

class ViewWindow : public skin::Window {
 public:
  ViewWindow(std::string layout, std::string cls, std::vector<Step> steps)
      : layout_(std::move(layout)), cls_(std::move(cls)), steps_(std::move(steps)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() const override { return layout_; }
  // Applies the --set steps and passes over clicks, which belong to the off-screen mode. A change
  // that fails is reported and the window still opens, whereas off screen it ends the run with
  // status 1.
  void InitWindow() override {
    for (const auto& s : steps_) {
      std::string err;
      if (!s.click && !form()->SetControlAttribute(s.arg, &err)) std::fprintf(stderr, "%s\n", err.c_str());
    }
  }
  // Prints the notification before acting on it, so the click that closes the window shows up in
  // the output too.
  void OnNotify(const skin::Notify& n) override {
    Print(n);
    if (n.type == "click" && n.name == "close_btn") Close(1);
    if (n.type == "click" && n.name == "mini_btn") Minimize();
  }

 private:
  std::string layout_, cls_;
  std::vector<Step> steps_;
};

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for in a pass of its own, so it wins over a missing layout or a wrong option
  // anywhere on the line.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      PrintUsage(stdout);
      return 0;
    }
  }
  if (argc < 2) return Usage();
  std::string layout = argv[1], out, skin_file, cls = "tavrins_install";
  std::vector<Step> steps;
  std::optional<skin::Size> size;
  bool window = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value and returns it, or null when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // The second branch fetches the value for every option that takes one and fails if there is
    // none. When it succeeds its condition is false, so control falls through to the branch for
    // that option with v set: "--out a.png" reaches out = v with "a.png".
    if (a == "--window") window = true;
    else if ((a == "--out" || a == "--set" || a == "--click" || a == "--skin" || a == "--size" || a == "--class") &&
             !(v = value()))
      return Usage();
    else if (a == "--out") out = v;
    else if (a == "--set") steps.push_back({false, v});
    else if (a == "--click") steps.push_back({true, v});
    else if (a == "--skin") skin_file = v;
    else if (a == "--class") cls = v;
    else if (a == "--size") {
      size = skin::ParseSize(v);
      if (!size) return Usage();
    } else return Usage();
  }
  // Either mode will do. With both given, the window is opened and --out is not used.
  if (out.empty() && !window) return Usage();

  std::optional<skin::SkinArchive> zip;
  // A file named by --skin takes the place of the built-in skin. If it cannot be read there is no
  // fallback to the resource, and the run ends with status 1.
  if (!skin_file.empty()) zip = skin::SkinArchive::FromFile(skin_file);
  else if (auto res = platform::FindResource("ZIPRES", 102)) zip = skin::SkinArchive::FromMemory(*res);
  if (!zip) {
    std::fprintf(stderr, "tavrins-skin-view: no readable skin archive\n");
    return 1;
  }
  // Shared ownership, since the same archive is registered with the toolkit here and handed to
  // Form::Load below.
  auto archive = std::make_shared<const skin::SkinArchive>(std::move(*zip));
  skin::SetResourceZip(archive);

  if (window) {
    std::string err;
    if (!skin::InitToolkit(&err)) {
      std::fprintf(stderr, "tavrins-skin-view: %s\n", err.c_str());
      return 1;
    }
    ViewWindow w(layout, cls, steps);
    if (!w.Create(nullptr, "Tavrins", &err)) {
      std::fprintf(stderr, "tavrins-skin-view: %s\n", err.c_str());
      return 1;
    }
    // The icon is optional: the window opens without it if the resource is not found.
    if (auto icon = platform::FindResource("ICON", 101)) w.SetIcon(*icon);
    w.CenterWindow();
    std::printf("ready\n");
    // Flushed before ShowModal, so that a script driving the window through a pipe learns that it
    // may begin.
    std::fflush(stdout);
    int r = w.ShowModal();
    std::printf("closed %d\n", r);
    // The dialog's result is just printed; the exit status is 0 however the window was closed.
    return 0;
  }

  std::string err;
  auto form = skin::Form::Load(archive, layout, &err);
  if (!form) {
    std::fprintf(stderr, "tavrins-skin-view: %s\n", err.c_str());
    return 1;
  }
  // Warnings go to standard error and do not stop the picture from being made.
  for (const auto& w : form->warnings()) std::fprintf(stderr, "warning: %s\n", w.c_str());
  if (size) form->SetSize(*size);
  // Set before the steps run, so that notifications raised by the clicks are printed.
  form->SetNotifySink(Print);
  // Steps run in order and the first failure ends the run before SavePng, so no picture is written
  // from a partly applied list.
  for (const auto& s : steps) {
    if (s.click) {
      if (!form->Click(s.arg)) {
        std::fprintf(stderr, "tavrins-skin-view: cannot click %s\n", s.arg.c_str());
        return 1;
      }
    } else if (!form->SetControlAttribute(s.arg, &err)) {
      std::fprintf(stderr, "tavrins-skin-view: %s\n", err.c_str());
      return 1;
    }
  }
  if (!form->SavePng(out)) {
    std::fprintf(stderr, "tavrins-skin-view: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
