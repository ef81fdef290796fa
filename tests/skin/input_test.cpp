// Hit testing and notifications of clicks by control name, without a window.
#include <gtest/gtest.h>

#include <vector>

#include "skin_fixture.h"

namespace {

// Feeds mouse, click and text calls straight to a form and checks the control states and
// notifications that follow. Recorder installs a sink that stores the type and name of each
// notification and, when an Option sent it, whether it was selected at that moment. A test
// attaches the recorder before it acts and clears the list between steps. The sink holds a pointer
// to the recorder, which must therefore be alive whenever the form notifies.
struct Recorder {
  struct Seen {
    std::string type, name;
    bool selected_before = false;
  };
  std::vector<Seen> seen;
  void Attach(skin::Form& f) {
    f.SetNotifySink([this](const skin::Notify& n) {
      Seen s{n.type, n.name, false};
      // The state is sampled inside the sink, because the option has already toggled by the time
      // Click returns. Other senders leave it false.
      if (auto* o = dynamic_cast<skin::Option*>(n.sender)) s.selected_before = o->IsSelected();
      seen.push_back(s);
    });
  }
};

// The name must exist in the form, since the lookup result is used without a check.
skin::Rect PosOf(const skin::Form& f, const char* name) { return f.FindControl(name)->pos(); }

TEST(Input, HitTestFindsClickableControlsAndTheCaption) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  const skin::Rect close = PosOf(*f, "close_btn");
  // The button is 16 pixels square, so adding 8 hits its middle.
  EXPECT_EQ(f->InteractiveAt(close.left + 8, close.top + 8), f->FindControl("close_btn"));
  // The button lies within the caption strip's height, yet must not drag the window.
  EXPECT_FALSE(f->IsCaption(close.left + 8, close.top + 8));
  EXPECT_TRUE(f->IsCaption(300, 20));     // empty title bar drags
  EXPECT_FALSE(f->IsCaption(300, 60));    // below the 48 px strip
  EXPECT_EQ(f->InteractiveAt(300, 20), nullptr);
  // Labels let the mouse through.
  const skin::Rect hint = PosOf(*f, "authorize_label");
  EXPECT_EQ(f->InteractiveAt(hint.left + 5, hint.top + 5), nullptr);
  // Hidden controls are not hit.
  const skin::Rect dot = PosOf(*f, "installing_display_card");
  // The card is hidden, so it has no area and no point could hit it.
  EXPECT_TRUE(dot.Empty());
}

TEST(Input, ClicksNotifyByName) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  Recorder r;
  r.Attach(*f);
  struct Case {
    const char* name;
    bool clickable;
  };
  const Case cases[] = {
      {"close_btn", true}, {"mini_btn", true}, {"agreement_label", true}, {"expand_btn", true},
      {"install_btn", false},          // disabled in the skin
      {"complete_btn", false},         // hidden
      {"installing_progress", false},  // inside a hidden card
      {"authorize_label", false},      // a label
      {"no_such_control", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.seen.clear();
    EXPECT_EQ(f->Click(c.name), c.clickable);
    if (c.clickable) {
      ASSERT_EQ(r.seen.size(), 1u);
      EXPECT_EQ(r.seen[0].type, "click");
      EXPECT_EQ(r.seen[0].name, c.name);
    } else {
      EXPECT_TRUE(r.seen.empty());
    }
  }
  // The same button was refused above, so its disabled state was the only thing that blocked the
  // click.
  f->FindControl("install_btn")->SetEnabled(true);
  EXPECT_TRUE(f->Click("install_btn"));
}

TEST(Input, OptionNotifiesBeforeItToggles) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  Recorder r;
  r.Attach(*f);
  auto* opt = f->Find<skin::Option>("authorize_option");
  ASSERT_FALSE(opt->IsSelected());
  ASSERT_TRUE(f->Click("authorize_option"));
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].type, "click");
  EXPECT_FALSE(r.seen[0].selected_before);  // the handler reads the state from before the click
  EXPECT_EQ(r.seen[1].type, "selectchanged");
  EXPECT_TRUE(opt->IsSelected());
  r.seen.clear();
  ASSERT_TRUE(f->Click("authorize_option"));
  // The list was cleared before the second click, so entry 0 is that click's first notification,
  // sent while the option was still selected.
  EXPECT_TRUE(r.seen[0].selected_before);
  EXPECT_FALSE(opt->IsSelected());
}

TEST(Input, PressReleasedElsewhereIsNoClick) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  Recorder r;
  r.Attach(*f);
  const skin::Rect close = PosOf(*f, "close_btn");
  f->MouseDown(close.left + 8, close.top + 8);
  EXPECT_TRUE(f->FindControl("close_btn")->is_pushed());
  // Leaving the button while it is held clears its pushed state, and the release at the same far
  // point then sends nothing.
  f->MouseMove(300, 200);
  EXPECT_FALSE(f->FindControl("close_btn")->is_pushed());
  f->MouseUp(300, 200);
  EXPECT_TRUE(r.seen.empty());
  // Hover marks the control hot, leaving clears it.
  f->MouseMove(close.left + 8, close.top + 8);
  EXPECT_TRUE(f->FindControl("close_btn")->is_hot());
  f->MouseLeave();
  EXPECT_FALSE(f->FindControl("close_btn")->is_hot());
}

TEST(Input, ReadOnlyEditIgnoresTyping) {
  auto f = skintest::ParseXml(R"(<Window size="200,100"><VerticalLayout>
      <Edit name="ro" height="30" readonly="true" text="C:\Tavrins"/>
      <Edit name="rw" height="30" maxchar="4" text="ab"/></VerticalLayout></Window>)");
  ASSERT_TRUE(f);
  Recorder r;
  r.Attach(*f);
  // Clicks the edit before typing, because TextInput names no control and the text goes to the one
  // that has the focus.
  auto type = [&](const char* name, const char* text) {
    const skin::Rect p = PosOf(*f, name);
    f->MouseDown(p.left + 5, p.top + 5);
    f->MouseUp(p.left + 5, p.top + 5);
    f->TextInput(text);
  };
  type("ro", "x");
  EXPECT_EQ(f->FindControl("ro")->GetText(), "C:\\Tavrins");
  type("rw", "装c中");
  // The limit counts characters, not bytes: "ab装c" is four characters in six bytes, and "中" is
  // dropped.
  EXPECT_EQ(f->FindControl("rw")->GetText(), "ab装c");  // capped at four characters
  f->KeyBackspace();
  EXPECT_EQ(f->FindControl("rw")->GetText(), "ab装");
  // Removes "装" whole, all three of its bytes, rather than leaving a broken character.
  f->KeyBackspace();
  EXPECT_EQ(f->FindControl("rw")->GetText(), "ab");
}

}  // namespace
