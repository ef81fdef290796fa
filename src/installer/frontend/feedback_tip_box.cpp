#include "installer/frontend/feedback_tip_box.h"

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/frontend/modal_box.h"
#include "installer/frontend/tiny_message_box.h"
#include "installer/report/report.h"
#include "logger/logger.h"
#include "skin/window.h"

namespace installer {

namespace {

constexpr const char* kCardId = "install_feedback_tip_card";

class FeedbackTipWindow : public ModalBox {
 public:
  explicit FeedbackTipWindow(std::string context_card) : ModalBox(kCardId, std::move(context_card), "content_label") {}

  std::string GetWindowClassName() const override { return "tavrins_install_feedback_box"; }
  std::string GetSkinFile() const override { return "tavrin_install_feedback_box.xml"; }
  // No default button: both open a page and may copy to the clipboard (joining also uploads a
  // diagnosis package); only a click does that. Enter does nothing here, Esc closes.
  std::string GetDefaultButton() const override { return {}; }

  void OnNotify(const skin::Notify& n) override {
    if (n.type != "click") return;
    // A pressed button (and its partner) takes no second click while the box closes.
    if (n.name == "close_btn") {
      DisableButtons(n.sender, {"close_btn", "joinkc_btn", "forum_btn"});
      ReportBoxClick(kCardId, "close_btn", context_card());
      Close(kBoxClosed);
    } else if (n.name == "joinkc_btn" || n.name == "forum_btn") {
      DisableButtons(n.sender, {"close_btn", "joinkc_btn", "forum_btn"});
      auto* option = Find<skin::Option>("diagnosis_option");
      const bool copy = option && option->IsSelected();
      ReportParams p{{"source_card_id", context_card()},
                     {"error_code", std::to_string(RunOutcome::Instance().error_code())},
                     {"setup", copy ? "enable" : "disable"}};
      ReportClick(kCardId, n.name, std::move(p));
      if (n.name == "joinkc_btn") {
        OpenJoinGroupLink(group().link, copy);
        Close(kBoxConfirm);
      } else {
        OpenForumFeedback(copy);
        Close(kBoxCancel);
      }
    }
  }
};

}  // namespace

int FeedbackTipBox::Show(skin::Window* owner, const std::string& context_card, const FeedbackGroup& group) {
  FeedbackTipWindow box(context_card);
  std::string error;
  if (!box.Open(owner, &error)) {
    TLOG("feedback box not shown: {}", error);
    ReportBoxImpression(false, kCardId, context_card);
    return kBoxClosed;
  }
  box.SetGroup(group);
  return box.RunModal();
}

}  // namespace installer
