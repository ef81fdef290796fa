// What the installer's modal boxes share: the icon, a label showing the feedback group's number,
// the window manager's close taken as the close button's, the impression reports, and buttons
// that take no second click while the box closes. Main thread only, as every window.
#pragma once

#include <initializer_list>
#include <string>

#include "installer/diagnosis/feedback.h"
#include "skin/window.h"

namespace installer {

class ModalBox : public skin::Window {
 public:
  // `group_label`: the label whose text is a template with "{}" for the group's number.
  ModalBox(std::string card_id, std::string context_card, std::string group_label);

  void InitWindow() override;
  bool OnClose(int result) override;
  void OnFinalMessage() override;

  // Reports the impression and creates the window over `owner` (may be null), titled with the
  // product name. False with `error` when it cannot be created.
  bool Open(skin::Window* owner, std::string* error);
  // Centres the box and runs its nested modal loop on this thread; the box's result.
  int RunModal();
  void SetGroup(const FeedbackGroup& group);

 protected:
  // The pressed button and every one of `buttons` take no further click.
  void DisableButtons(skin::Control* pressed, std::initializer_list<const char*> buttons);
  const std::string& card_id() const { return card_id_; }
  const std::string& context_card() const { return context_card_; }
  const FeedbackGroup& group() const { return group_; }

 private:
  void RefreshGroupLabel();

  std::string card_id_, context_card_, group_label_;
  std::string label_template_;
  FeedbackGroup group_ = DefaultFeedbackGroup();
};

}  // namespace installer
