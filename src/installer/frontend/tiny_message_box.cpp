#include "installer/frontend/tiny_message_box.h"

#include "installer/frontend/modal_box.h"
#include "installer/report/report.h"
#include "logger/logger.h"
#include "skin/window.h"

namespace installer {

namespace {

class MessageBoxWindow : public ModalBox {
 public:
  MessageBoxWindow(std::string card_id, std::string context_card)
      : ModalBox(std::move(card_id), std::move(context_card), "feedback_label") {}

  std::string GetWindowClassName() const override { return "tavrins_install_messagebox"; }
  std::string GetSkinFile() const override { return "tavrin_install_messagebox.xml"; }
  // Enter takes the answer that changes nothing: cancel when the box offers it (in the quit box
  // that keeps the install running), else the only button.
  std::string GetDefaultButton() const override { return default_button_; }

  void Fill(const std::string& title, const std::string& content, const FeedbackGroup& group,
            const std::string& confirm_text, const std::string& cancel_text) {
    if (auto* c = FindControl("title_label")) c->SetText(title);
    if (auto* c = FindControl("content_label")) c->SetText(content);
    auto* confirm = FindControl("confirm_btn");
    auto* cancel = FindControl("cancel_btn");
    if (confirm) {
      if (confirm_text.empty())
        confirm->SetVisible(false);
      else
        confirm->SetText(confirm_text);
    }
    if (cancel) {
      if (cancel_text.empty()) {
        default_button_ = "confirm_btn";
        cancel->SetVisible(false);
        // One button: it moves to where the pair ended.
        if (confirm) confirm->SetPadding({130, 0, 0, 0});
      } else {
        cancel->SetText(cancel_text);
      }
    }
    SetGroup(group);
  }

  void OnNotify(const skin::Notify& n) override {
    if (n.type != "click") return;
    if (n.name == "close_btn")
      Press(n.sender, kBoxClosed);
    else if (n.name == "confirm_btn")
      Press(n.sender, kBoxConfirm);
    else if (n.name == "cancel_btn")
      Press(n.sender, kBoxCancel);
    else if (n.name == "feedback_icon" || n.name == "feedback_label") {
      OpenJoinGroupLink(group().link, true);
      ReportBoxClick(card_id(), n.name, context_card());
    }
  }

 private:
  std::string default_button_ = "cancel_btn";

  void Press(skin::Control* button, int result) {
    // Disabled at once: a second click of a double click (or on the other button) finds
    // nothing to press while the close is on its way.
    DisableButtons(button, {"close_btn", "confirm_btn", "cancel_btn"});
    ReportBoxClick(card_id(), button ? button->name() : std::string(), context_card());
    Close(result);
  }
};

}  // namespace

int TinyMessageBox::Show(skin::Window* owner, const std::string& card_id, const std::string& context_card,
                         const std::string& title, const std::string& content, const FeedbackGroup& group,
                         const std::string& confirm_text, const std::string& cancel_text) {
  MessageBoxWindow box(card_id, context_card);
  std::string error;
  if (!box.Open(owner, &error)) {
    TLOG("message box {} not shown: {}", card_id, error);
    ReportBoxImpression(false, card_id, context_card);
    return kBoxClosed;
  }
  TLOG("message box {}: {} / {}", card_id, title, content);
  box.Fill(title, content, group, confirm_text, cancel_text);
  return box.RunModal();
}

}  // namespace installer
