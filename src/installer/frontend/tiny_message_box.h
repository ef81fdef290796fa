// The installer's message box: title, message, up to two buttons and the feedback group.
#pragma once

#include <string>

#include "installer/diagnosis/feedback.h"

namespace skin {
class Window;
}

namespace installer {

inline constexpr int kBoxConfirm = 1, kBoxCancel = 2, kBoxClosed = 8;

class TinyMessageBox {
 public:
  // owner may be null (centred on the work area). Runs a nested modal loop on this thread.
  static int Show(skin::Window* owner, const std::string& card_id, const std::string& context_card,
                  const std::string& title, const std::string& content, const FeedbackGroup& group,
                  const std::string& confirm_text, const std::string& cancel_text);
};

}  // namespace installer
