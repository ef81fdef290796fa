/*
 * Carries a modal box from its shown report in Open, through the nested loop in RunModal, to the
 * matching report in OnFinalMessage, which uses the same two card ids. The group label is rebuilt
 * from a saved template whenever SetGroup brings another group.
 */
#include "installer/frontend/modal_box.h"

#include "installer/config/global_config.h"
#include "installer/frontend/tiny_message_box.h"
#include "installer/report/report.h"
#include "platform/resources.h"

namespace installer {

ModalBox::ModalBox(std::string card_id, std::string context_card, std::string group_label)
    : card_id_(std::move(card_id)), context_card_(std::move(context_card)), group_label_(std::move(group_label)) {}

void ModalBox::InitWindow() {
  if (auto icon = platform::FindResource("ICON", 101)) SetIcon(*icon);
  // Saved before the first refresh, which overwrites the label's text and with it the "{}" that
  // later groups need.
  if (auto* label = FindControl(group_label_)) label_template_ = label->GetText();
  RefreshGroupLabel();
}

bool ModalBox::OnClose(int result) {
  // The window manager's close is the close button's result.
  if (result == kSystemClose) {
    Close(kBoxClosed);
    return false;
  }
  return true;
}

void ModalBox::OnFinalMessage() { ReportBoxImpression(false, card_id_, context_card_); }

bool ModalBox::Open(skin::Window* owner, std::string* error) {
  ReportBoxImpression(true, card_id_, context_card_);
  return Create(owner, ProductName(), error);
}

int ModalBox::RunModal() {
  CenterWindow();
  return ShowModal();
}

void ModalBox::SetGroup(const FeedbackGroup& group) {
  group_ = group;
  RefreshGroupLabel();
}

// A null `pressed` and names without a control are skipped.
void ModalBox::DisableButtons(skin::Control* pressed, std::initializer_list<const char*> buttons) {
  if (pressed) pressed->SetEnabled(false);
  for (const char* name : buttons)
    if (auto* c = FindControl(name)) c->SetEnabled(false);
}

void ModalBox::RefreshGroupLabel() {
  auto* label = FindControl(group_label_);
  if (!label) return;
  std::string text = label_template_;
  // Only the first "{}" is filled: "Group {}" with number "42" becomes "Group 42", and a template
  // without one is shown unchanged.
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, group_.number);
  label->SetText(text);
}

}  // namespace installer
