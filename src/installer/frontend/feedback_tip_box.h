// The box opened from the feedback icon: join the group or go to the support page.
#pragma once

#include <string>

#include "installer/diagnosis/feedback.h"

namespace skin {
class Window;
}

namespace installer {

class FeedbackTipBox {
 public:
  // Runs a nested modal loop on this thread; returns kBoxConfirm (join), kBoxCancel (forum)
  // or kBoxClosed.
  static int Show(skin::Window* owner, const std::string& context_card, const FeedbackGroup& group);
};

}  // namespace installer
