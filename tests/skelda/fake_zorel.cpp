// Stand-in identity library with the two exports the client calls.
#include <cstring>

extern "C" {
__attribute__((visibility("default"))) int a1(const char* app_key, int, const char*, const char*, const char*, char) {
  return app_key && *app_key ? 0 : 1;
}
__attribute__((visibility("default"))) int b(const char*, char* buf, int len) {
  const char* id = "ZOREL-TEST-IDENTITY";
  if (!buf || len < 20) return 1;
  std::strcpy(buf, id);
  return 0;
}
}
