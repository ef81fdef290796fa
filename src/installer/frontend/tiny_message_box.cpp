#include "installer/frontend/tiny_message_box.h"

#include "installer/config/global_config.h"
#include "installer/report/report.h"
#include "logger/logger.h"
#include "platform/resources.h"
#include "skin/window.h"

namespace installer {

namespace {

std::string FillTemplate(std::string text, const std::string& value) {
  auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

class MessageBoxWindow : public skin::Window {
 public:
  MessageBoxWindow(std::string card_id, std::string context_card) : card_id_(std::move(card_id)), context_card_(std::move(context_card)) {}

  std::string GetWindowClassName() const override { return "tavrins_install_messagebox"; }
  std::string GetSkinFile() const override { return "tavrin_install_messagebox.xml"; }
  std::string GetDefaultButton() const override { return "confirm_btn"; }

  void InitWindow() override {
    if (auto icon = platform::FindResource("ICON", 101)) SetIcon(*icon);
    if (auto* label = FindControl("feedback_label")) label_template_ = label->GetText();
    RefreshFeedbackLabel();
  }

  void Fill(const std::string& title, const std::string& content, const FeedbackGroup& group,
            const std::string& confirm_text, const std::string& cancel_text) {
    if (auto* c = FindControl("title_label")) c->SetText(title);
    if (auto* c = FindControl("content_label")) c->SetText(content);
    auto* confirm = FindControl("confirm_btn");
    auto* cancel = FindControl("cancel_btn");
    if (confirm) {
      if (confirm_text.empty()) confirm->SetVisible(false);
      else confirm->SetText(confirm_text);
    }
    if (cancel) {
      if (cancel_text.empty()) {
        cancel->SetVisible(false);
        // One button: it moves to where the pair ended.
        if (confirm) confirm->SetPadding({130, 0, 0, 0});
      } else {
        cancel->SetText(cancel_text);
      }
    }
    group_ = group;
    RefreshFeedbackLabel();
  }

  void OnNotify(const skin::Notify& n) override {
    if (n.type != "click") return;
    if (n.name == "close_btn") Press(n.sender, kBoxClosed);
    else if (n.name == "confirm_btn") Press(n.sender, kBoxConfirm);
    else if (n.name == "cancel_btn") Press(n.sender, kBoxCancel);
    else if (n.name == "feedback_icon" || n.name == "feedback_label") {
      OpenJoinGroupLink(group_.link, true);
      ReportBoxClick(card_id_, n.name, context_card_);
    }
  }

  bool OnClose(int result) override {
    // The window manager's close is the close button's result.
    if (result == kSystemClose) {
      Close(kBoxClosed);
      return false;
    }
    return true;
  }

  void OnFinalMessage() override { ReportBoxImpression(false, card_id_, context_card_); }

 private:
  void Press(skin::Control* button, int result) {
    // Disabled at once: a second click of a double click (or on the other button) finds
    // nothing to press while the close is on its way.
    if (button) button->SetEnabled(false);
    for (const char* name : {"close_btn", "confirm_btn", "cancel_btn"})
      if (auto* c = FindControl(name)) c->SetEnabled(false);
    ReportBoxClick(card_id_, button ? button->name() : std::string(), context_card_);
    Close(result);
  }

  void RefreshFeedbackLabel() {
    if (auto* label = FindControl("feedback_label")) label->SetText(FillTemplate(label_template_, group_.number));
  }

  std::string card_id_, context_card_;
  FeedbackGroup group_ = DefaultFeedbackGroup();
  std::string label_template_;
};

}  // namespace

int TinyMessageBox::Show(skin::Window* owner, const std::string& card_id, const std::string& context_card,
                         const std::string& title, const std::string& content, const FeedbackGroup& group,
                         const std::string& confirm_text, const std::string& cancel_text) {
  MessageBoxWindow box(card_id, context_card);
  ReportBoxImpression(true, card_id, context_card);
  std::string error;
  if (!box.Create(owner, ProductName(), &error)) {
    TLOG("message box {} not shown: {}", card_id, error);
    ReportBoxImpression(false, card_id, context_card);
    return kBoxClosed;
  }
  TLOG("message box {}: {} / {}", card_id, title, content);
  box.Fill(title, content, group, confirm_text, cancel_text);
  box.CenterWindow();
  return box.ShowModal();
}

}  // namespace installer
