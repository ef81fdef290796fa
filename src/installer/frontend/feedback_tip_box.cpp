#include "installer/frontend/feedback_tip_box.h"

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/frontend/tiny_message_box.h"
#include "installer/report/report.h"
#include "logger/logger.h"
#include "platform/resources.h"
#include "skin/window.h"

namespace installer {

namespace {

constexpr const char* kCardId = "install_feedback_tip_card";

class FeedbackTipWindow : public skin::Window {
 public:
  explicit FeedbackTipWindow(std::string context_card) : context_card_(std::move(context_card)) {}

  std::string GetWindowClassName() const override { return "tavrins_install_feedback_box"; }
  std::string GetSkinFile() const override { return "tavrin_install_feedback_box.xml"; }
  std::string GetDefaultButton() const override { return "joinkc_btn"; }

  void InitWindow() override {
    if (auto icon = platform::FindResource("ICON", 101)) SetIcon(*icon);
    if (auto* label = FindControl("content_label")) content_template_ = label->GetText();
    RefreshContent();
  }

  void SetGroup(const FeedbackGroup& group) {
    group_ = group;
    RefreshContent();
  }

  void OnNotify(const skin::Notify& n) override {
    if (n.type != "click") return;
    if (n.name == "close_btn") {
      Disable(n.sender);
      ReportBoxClick(kCardId, "close_btn", context_card_);
      Close(kBoxClosed);
    } else if (n.name == "joinkc_btn" || n.name == "forum_btn") {
      Disable(n.sender);
      auto* option = Find<skin::Option>("diagnosis_option");
      const bool copy = option && option->IsSelected();
      ReportParams p{{"source_card_id", context_card_},
                     {"error_code", std::to_string(RunOutcome::Instance().error_code())},
                     {"setup", copy ? "enable" : "disable"}};
      ReportClick(kCardId, n.name, std::move(p));
      if (n.name == "joinkc_btn") {
        OpenJoinGroupLink(group_.link, copy);
        Close(kBoxConfirm);
      } else {
        OpenForumFeedback(copy);
        Close(kBoxCancel);
      }
    }
  }

  bool OnClose(int result) override {
    if (result == kSystemClose) {
      Close(kBoxClosed);
      return false;
    }
    return true;
  }

  void OnFinalMessage() override { ReportBoxImpression(false, kCardId, context_card_); }

 private:
  // A pressed button (and its partner) takes no second click while the box closes.
  void Disable(skin::Control* pressed) {
    if (pressed) pressed->SetEnabled(false);
    for (const char* name : {"close_btn", "joinkc_btn", "forum_btn"})
      if (auto* c = FindControl(name)) c->SetEnabled(false);
  }

  void RefreshContent() {
    auto* label = FindControl("content_label");
    if (!label) return;
    std::string text = content_template_;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, group_.number);
    label->SetText(text);
  }

  std::string context_card_;
  FeedbackGroup group_ = DefaultFeedbackGroup();
  std::string content_template_;
};

}  // namespace

int FeedbackTipBox::Show(skin::Window* owner, const std::string& context_card, const FeedbackGroup& group) {
  FeedbackTipWindow box(context_card);
  ReportBoxImpression(true, kCardId, context_card);
  std::string error;
  if (!box.Create(owner, ProductName(), &error)) {
    TLOG("feedback box not shown: {}", error);
    ReportBoxImpression(false, kCardId, context_card);
    return kBoxClosed;
  }
  box.SetGroup(group);
  box.CenterWindow();
  return box.ShowModal();
}

}  // namespace installer
