/*
 * Blocks on a one-button notice, then raises the window matching class and prefix tag.
 */
#include "installer/frontend/second_instance.h"

#include "installer/diagnosis/feedback.h"
#include "installer/frontend/tiny_message_box.h"
#include "logger/logger.h"
#include "skin/window.h"

namespace installer {

bool ShowSecondInstanceNotice(const std::string& prefix_tag) {
  TinyMessageBox::Show(nullptr, "quit_install_card", "none_card", "下载提示", "检测到有另一安装进程运行中。",
                       DefaultFeedbackGroup(), "确认", "");
  // Reached once the box is closed, and also when it could not open.
  const bool found = skin::RaiseWindowByClassAndTag(kInstallWindowClass, prefix_tag);
  TLOG("running installer window {}", found ? "raised" : "not found");
  return found;
}

}  // namespace installer
