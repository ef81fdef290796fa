// The skin archive of this build (tavrins_skin_zip), loaded once per test program. The test
// target defines TAVRINS_SKIN_ZIP_PATH and depends on tavrins_skin_zip.
#pragma once

#include <memory>

#include "skin/archive.h"

#ifndef TAVRINS_SKIN_ZIP_PATH
#error "TAVRINS_SKIN_ZIP_PATH must name the built skin archive"
#endif

namespace testsupport {

// Null when the archive cannot be read.
inline std::shared_ptr<const skin::SkinArchive> BuiltSkin() {
  static const std::shared_ptr<const skin::SkinArchive> zip = [] {
    auto z = skin::SkinArchive::FromFile(TAVRINS_SKIN_ZIP_PATH);
    return z ? std::make_shared<const skin::SkinArchive>(std::move(*z)) : nullptr;
  }();
  return zip;
}

}  // namespace testsupport
