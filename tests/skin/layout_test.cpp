// Layout arithmetic: the box layouts on their own, and named controls of the shipped skins.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "skin_fixture.h"

using skin::Rect;
using skintest::LoadSkin;
using skintest::ParseXml;

namespace {

// Compares laid-out rectangles with expected ones, first for small XML forms that isolate one
// layout rule and then for the shipped skins. PosOf reads a rectangle by control name; a missing
// name is reported as a failure and yields an empty rectangle, so the test can go on. The
// transposing helpers let the vertical cases run a second time with the axes swapped. Tests that
// change visibility, padding or size call DoLayout before they read positions again. The last
// tests look up pictures and names in the packed skin.
Rect PosOf(const skin::Form& f, const char* name) {
  auto* c = f.FindControl(name);
  EXPECT_NE(c, nullptr) << name;
  return c ? c->pos() : Rect{};
}

// Swaps the axes, so {0, 70, 300, 150} becomes {70, 0, 150, 300}. Applied twice, it gives the
// first rectangle back.
Rect Transposed(const Rect& r) { return {r.top, r.left, r.bottom, r.right}; }

// The same layout with x and y swapped: a vertical box becomes a horizontal one, widths
// become heights, and "l,t,r,b" becomes "t,l,b,r".
std::string TransposedXml(const std::string& xml) {
  // The raw string needs its own delimiter, since the pattern itself contains a closing
  // parenthesis followed by a quote. The name group takes whole words, so "minwidth" is matched as
  // one name and not as "width".
  static const std::regex attr(R"re(\b(\w+)="([^"]*)")re");
  std::string out;
  auto at = xml.cbegin();
  for (std::sregex_iterator it(xml.begin(), xml.end(), attr), end; it != end; ++it) {
    const auto& m = *it;
    // Text between two attributes is copied unchanged, and the position then moves past the match.
    // The iterators point into xml, which stays untouched while the result grows in out.
    out.append(at, m[0].first);
    at = m[0].second;
    std::string name = m[1], value = m[2];
    for (const auto& [a, b] : {std::pair{"width", "height"}, {"minwidth", "minheight"}, {"maxwidth", "maxheight"}}) {
      // The else is needed: without it "width" would turn into "height" and at once back into
      // "width".
      if (name == a) name = b;
      else if (name == b) name = a;
    }
    // These three hold four numbers in the order left, top, right, bottom, so their values are
    // transposed while their names stay.
    if (name == "padding" || name == "inset" || name == "pos") {
      const auto r = skin::ParseRect(value);
      EXPECT_TRUE(r) << value;
      // A value that does not parse is reported above and then copied as it stands.
      if (r) {
        const Rect t = Transposed(*r);
        value = std::to_string(t.left) + "," + std::to_string(t.top) + "," + std::to_string(t.right) + "," +
                std::to_string(t.bottom);
      }
    }
    out += name + "=\"" + value + "\"";
  }
  out.append(at, xml.cend());
  // A second pass changes the element names. The pattern matches in opening and closing tags
  // alike, so the result stays well formed.
  static const std::regex box(R"(\b(Vertical|Horizontal)Layout\b)");
  std::string swapped;
  auto from = out.cbegin();
  for (std::sregex_iterator it(out.begin(), out.end(), box), end; it != end; ++it) {
    swapped.append(from, (*it)[0].first);
    // Both names are handled in one pass. Replacing one and then the other would turn the boxes
    // just changed back again and leave them all of one kind.
    swapped += (*it)[1] == "Vertical" ? "HorizontalLayout" : "VerticalLayout";
    from = (*it)[0].second;
  }
  swapped.append(from, out.cend());
  return swapped;
}

// Each case is a vertical box in a 300 x 200 root. It runs again transposed, as a horizontal
// box in a 200 x 300 root, and must give the transposed rectangle: the two boxes are one layout.
TEST(BoxLayout, BothAxesLayOutAlike) {
  // The expected rectangle is written for the vertical form only; the horizontal one is derived
  // from it.
  struct Case {
    const char* what;
    const char* body;  // a VerticalLayout with its children
    const char* name;
    Rect expect;
  };
  // First case: 200 less 50 and 40 fixed, 5 + 5 of padding and two gaps of 10 leaves 80, so b runs
  // from 5 + 50 + 5 + 10 = 70 to 150. In the split case 199 is shared as 99 and 100. The inset
  // 10,20,30,40 puts the far edges at 300 - 30 = 270 and 200 - 40 = 160. After the 190 child only
  // 10 is left, but the minimum of 60 wins over both that and the maximum of 30.
  const Case cases[] = {
      {"stretch takes what fixed, padding and child padding leave",
       R"(<VerticalLayout childpadding="10"><Control name="a" height="50" padding="0,5,0,5"/><Control name="b"/><Control name="c" height="40"/></VerticalLayout>)",
       "b", {0, 70, 300, 150}},
      {"a fixed breadth stays at the start plus padding",
       R"(<VerticalLayout><Control name="a" width="100" height="20" padding="7,3,0,0"/></VerticalLayout>)", "a",
       {7, 3, 107, 23}},
      {"two stretched children split, the last takes the odd pixel",
       R"(<VerticalLayout><Control name="a"/><Control name="b"/><Control name="c" height="1"/></VerticalLayout>)", "b",
       {0, 99, 300, 199}},
      {"a hidden child takes no space",
       R"(<VerticalLayout><Control name="h" height="80" visible="false"/><Control name="a" height="20"/></VerticalLayout>)",
       "a", {0, 0, 300, 20}},
      {"inset shrinks the client area", R"(<VerticalLayout inset="10,20,30,40"><Control name="a"/></VerticalLayout>)",
       "a", {10, 20, 270, 160}},
      {"stretch never goes negative when fixed children overflow",
       R"(<VerticalLayout><Control height="500"/><Control name="s"/></VerticalLayout>)", "s", {0, 500, 300, 500}},
      {"a stretched length stops at its maximum",
       R"(<VerticalLayout><Control name="a" maxheight="50"/><Control height="20"/></VerticalLayout>)", "a",
       {0, 0, 300, 50}},
      {"a stretched length keeps its minimum when the maximum is below it",
       R"(<VerticalLayout><Control name="a" minheight="60" maxheight="30"/><Control height="190"/></VerticalLayout>)",
       "a", {0, 0, 300, 60}},
      {"the box's breadth stops at the child's maximum",
       R"(<VerticalLayout><Control name="a" height="20" maxwidth="120"/></VerticalLayout>)", "a", {0, 0, 120, 20}},
      {"a fixed breadth grows to the child's minimum",
       R"(<VerticalLayout><Control name="a" width="50" height="20" minwidth="80"/></VerticalLayout>)", "a",
       {0, 0, 80, 20}},
      {"a breadth keeps its minimum when the maximum is below it",
       R"(<VerticalLayout><Control name="a" height="20" minwidth="40" maxwidth="10"/></VerticalLayout>)", "a",
       {0, 0, 40, 20}},
      {"padding wider than the box leaves an empty breadth, not a negative one",
       R"(<VerticalLayout><Control name="a" height="20" padding="200,0,200,0"/></VerticalLayout>)", "a",
       {200, 0, 200, 20}},
      {"a fixed breadth wider than the box is kept (painting clips it)",
       R"(<VerticalLayout><Control name="a" width="400" height="20"/></VerticalLayout>)", "a", {0, 0, 400, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string horizontal = TransposedXml(c.body);
    // Makes sure that the transposition took place; otherwise the second run would not test the
    // horizontal box.
    ASSERT_NE(horizontal.find("HorizontalLayout"), std::string::npos) << horizontal;
    // The root size is swapped together with the layout and the rectangle, so both runs describe
    // the same picture.
    for (const auto& [xml, size, expect] : {std::tuple{std::string(c.body), "300,200", c.expect},
                                            std::tuple{horizontal, "200,300", Transposed(c.expect)}}) {
      SCOPED_TRACE(xml);
      auto f = ParseXml(std::string(R"(<Window size=")") + size + R"(">)" + xml + "</Window>");
      ASSERT_TRUE(f);
      // A misspelt attribute only causes a warning, and the case might then pass without testing
      // its rule.
      for (const auto& w : f->warnings()) ADD_FAILURE() << w;
      EXPECT_EQ(PosOf(*f, c.name), expect);
    }
  }
}

TEST(BoxLayout, TransposingALayoutSwapsItsAxes) {
  // Checks the helper on its own, since the test above is only as good as its transposition. The
  // attributes keep their order; only names and values change, as in "1,2,3,4" to "2,1,4,3".
  EXPECT_EQ(TransposedXml(R"(<VerticalLayout inset="1,2,3,4"><Control width="5" minheight="6" maxwidth="7" padding="8,9,10,11"/></VerticalLayout>)"),
            R"(<HorizontalLayout inset="2,1,4,3"><Control height="5" minwidth="6" maxheight="7" padding="9,8,11,10"/></HorizontalLayout>)");
}

TEST(BoxLayout, HorizontalRowsAndFloatingChildren) {
  struct Case {
    const char* what;
    const char* body;  // children of a 300 x 200 root
    const char* name;
    Rect expect;
  };
  // Case one: b starts at 60 + 4 = 64 and ends at 300 - 8 - 40 - 4 = 248. Case two: a left padding
  // of 460 puts the child beyond the 300 wide root, and it is still placed there at its full size.
  // Case three: the row starts at y 50, so the top and bottom of 2 and 30 become 52 and 80. Case
  // four: g gets the whole row, as if the floating control were not there.
  const Case cases[] = {
      {"horizontal: stretch between fixed children",
       R"(<HorizontalLayout childpadding="4"><Control name="a" width="60"/><Control name="b"/><Control name="c" width="40" padding="0,0,8,0"/></HorizontalLayout>)",
       "b", {64, 0, 248, 200}},
      {"horizontal: fixed height keeps its top padding",
       R"(<HorizontalLayout><Control name="a" width="16" height="16" padding="460,16,0,0"/></HorizontalLayout>)", "a",
       {460, 16, 476, 32}},
      {"float: placed by pos relative to the parent, outside the flow",
       R"(<VerticalLayout><Control height="50"/><HorizontalLayout name="row" height="32"><Control name="f" float="true" pos="558,2,630,30"/><Control name="g"/></HorizontalLayout></VerticalLayout>)",
       "f", {558, 52, 630, 80}},
      {"float: the flow ignores the floating sibling",
       R"(<VerticalLayout><HorizontalLayout height="32"><Control float="true" pos="0,0,100,30"/><Control name="g"/></HorizontalLayout></VerticalLayout>)",
       "g", {0, 0, 300, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = ParseXml(std::string(R"(<Window size="300,200">)") + c.body + "</Window>");
    ASSERT_TRUE(f);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(f->warnings().empty()) << f->warnings().front();
    EXPECT_EQ(PosOf(*f, c.name), c.expect);
  }
}

TEST(BoxLayout, BadLayoutsAreRefusedOrReported) {
  std::string err;
  // Text that is not well-formed XML gives no form and must fill in the error text.
  EXPECT_FALSE(skin::Form::Parse(nullptr, "<Window", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(skin::Form::Parse(nullptr, "<Other/>", &err));
  // The root element is right here, but a font that gives nothing except its id is enough to
  // refuse the whole layout.
  EXPECT_FALSE(skin::Form::Parse(nullptr, R"(<Window size="10,10"><Font id="0"/></Window>)", &err));
  auto f = skin::Form::Parse(nullptr,
                             R"(<Window size="10,10" wobble="1"><VerticalLayout><Label width="x"/><Gadget/></VerticalLayout></Window>)");
  ASSERT_TRUE(f);
  // One warning each for the attribute "wobble", the width that is not a number and the element
  // "Gadget". None of them stops the form from loading.
  EXPECT_EQ(f->warnings().size(), 3u);
}

TEST(SkinLayouts, LoadWithoutUnknownAttributes) {
  for (const char* file : {"tavrin_install_ui.xml", "tavrin_install_sdk_ui.xml", "tavrin_install_messagebox.xml",
                           "tavrin_install_feedback_box.xml"}) {
    SCOPED_TRACE(file);
    auto f = LoadSkin(file);
    ASSERT_TRUE(f);
    // Each warning becomes a failure of its own, so one run lists all the problems of a skin.
    for (const auto& w : f->warnings()) ADD_FAILURE() << w;
  }
}

TEST(SkinLayouts, InstallWindowGeometry) {
  auto f = LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), (skin::Size{664, 480}));
  EXPECT_EQ(f->info().caption.bottom, 48);
  EXPECT_EQ(f->info().maxinfo, (skin::Size{664, 588}));
  EXPECT_EQ(f->fonts().at(2).size, 18);
  EXPECT_TRUE(f->fonts().at(2).bold);
  // The display card is 355 high, and the checks below use that number as the border between it
  // and the cards beneath.
  EXPECT_EQ(PosOf(*f, "display_card").Height(), 355);
  EXPECT_EQ(PosOf(*f, "close_btn"), (Rect{632, 16, 648, 32}));
  const Rect mini = PosOf(*f, "mini_btn");
  EXPECT_EQ(mini.Width(), 16);
  // The window hides the tag and widens the padding by its room: the button stays put.
  f->FindControl("title_tag_label")->SetVisible(false);
  // The hidden tag no longer takes space, so the button would move left; the wider left padding
  // makes up for that room.
  f->FindControl("mini_btn")->SetPadding({498, 16, 0, 0});
  f->DoLayout();
  // Compares the whole rectangle, so a change of size would be noticed as well as a shift.
  EXPECT_EQ(PosOf(*f, "mini_btn"), mini);

  const Rect btn = PosOf(*f, "install_btn");
  EXPECT_EQ(btn.Width(), 148);
  EXPECT_EQ(btn.Height(), 42);
  // Centred: (664 - 148) / 2 leaves 258 on each side.
  EXPECT_EQ(btn.left, (664 - 148) / 2);
  EXPECT_LT(btn.bottom, 355);
  EXPECT_GT(PosOf(*f, "install_start_card").top, 355);
  EXPECT_LT(PosOf(*f, "install_start_card").bottom, 480);

  // The custom card below the start card, in the taller window.
  f->FindControl("custom_install_card")->SetVisible(true);
  // The height of 580 stays below the maximum of 588, so it is taken as given.
  f->SetSize({664, 580});
  f->DoLayout();
  const Rect edit = PosOf(*f, "install_path_edit");
  const Rect browse = PosOf(*f, "browse_btn");
  // The edit's own top is used in the expectation, which fixes left, right and height but leaves
  // the vertical place to the checks further down.
  EXPECT_EQ(edit, (Rect{32, edit.top, 632, edit.top + 32}));
  // The button lies inside the edit, 2 pixels from its top, right and bottom edges.
  EXPECT_EQ(browse, (Rect{558, edit.top + 2, 630, edit.top + 30}));
  EXPECT_GE(PosOf(*f, "custom_install_card").top, PosOf(*f, "install_start_card").bottom + 12);
  EXPECT_LE(PosOf(*f, "auto_start_option").bottom, 580);
  // The floating browse button is on top of the edit for the mouse.
  EXPECT_EQ(f->InteractiveAt(594, edit.top + 16), f->FindControl("browse_btn"));

  // Installing: progress bar of 600 x 6 under the text row.
  f->FindControl("install_start_card")->SetVisible(false);
  f->FindControl("custom_install_card")->SetVisible(false);
  f->FindControl("installing_card")->SetVisible(true);
  f->FindControl("main_display_card")->SetVisible(false);
  f->FindControl("installing_display_card")->SetVisible(true);
  // The height goes back to 480 because the tall custom card is hidden again.
  f->SetSize({664, 480});
  f->DoLayout();
  // As with the edit, only the left and right edges and the height of 6 are fixed.
  EXPECT_EQ(PosOf(*f, "installing_progress"), (Rect{32, PosOf(*f, "installing_progress").top, 632,
                                                     PosOf(*f, "installing_progress").top + 6}));
  for (int i = 0; i < 4; ++i) {
    Rect dot = PosOf(*f, ("carousel_" + std::to_string(i) + "_btn").c_str());
    EXPECT_EQ(dot.Width(), 12);
    EXPECT_LT(dot.bottom, 355);
  }
}

TEST(SkinLayouts, SizeIsClampedToMaxInfo) {
  auto f = LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  f->SetSize({800, 900});
  // Width and height are limited separately: 800 becomes 664 and 900 becomes 588.
  EXPECT_EQ(f->size(), (skin::Size{664, 588}));
}

TEST(SkinLayouts, SdkWindowGeometry) {
  auto f = LoadSkin("tavrin_install_sdk_ui.xml");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), (skin::Size{606, 412}));
  EXPECT_EQ(f->info().caption.bottom, 46);
  EXPECT_EQ(f->info().shadow_size, 4);
  EXPECT_EQ(f->fonts().at(0).size, 28);
  EXPECT_EQ(PosOf(*f, "app_label").Width(), 104);
  // Centred: (606 - 104) / 2 = 251.
  EXPECT_EQ(PosOf(*f, "app_label").left, (606 - 104) / 2);
  const Rect cancel = PosOf(*f, "cancel_btn"), confirm = PosOf(*f, "confirm_btn");
  EXPECT_EQ(confirm.Width(), 136);
  EXPECT_EQ(confirm.Height(), 48);
  EXPECT_EQ(cancel.top, confirm.top);
  // The sum equals the window's width exactly when the margin left of the first button equals the
  // one right of the second.
  EXPECT_EQ(cancel.left + confirm.right, 606);  // the pair is centred
  EXPECT_LT(confirm.bottom, 412);
  f->FindControl("install_start_card")->SetVisible(false);
  f->FindControl("installing_card")->SetVisible(true);
  // Hiding one card and showing another takes effect on positions only here, so the bar is read
  // afterwards.
  f->DoLayout();
  const Rect bar = PosOf(*f, "installing_progress");
  EXPECT_EQ(bar.Width(), 526);
  // A left edge of 40 and a width of 526 leave 606 - 566 = 40 on the right as well.
  EXPECT_EQ(bar.left, 40);
}

TEST(SkinLayouts, MessageBoxOneButtonMovesRight) {
  auto f = LoadSkin("tavrin_install_messagebox.xml");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), (skin::Size{464, 220}));
  EXPECT_EQ(PosOf(*f, "close_btn"), (Rect{432, 16, 448, 32}));
  EXPECT_EQ(PosOf(*f, "content_label").Height(), 78);
  const Rect confirm = PosOf(*f, "confirm_btn"), cancel = PosOf(*f, "cancel_btn");
  EXPECT_EQ(confirm.Width(), 112);
  // The gap between the two buttons is 8 pixels, with the confirm button on the left.
  EXPECT_EQ(cancel.left, confirm.right + 8);
  EXPECT_LE(cancel.right, 464);
  f->FindControl("cancel_btn")->SetVisible(false);
  // Hiding the cancel button only frees the room to the right; the new left padding is what moves
  // the confirm button, by 110 pixels.
  f->FindControl("confirm_btn")->SetPadding({130, 0, 0, 0});
  f->DoLayout();
  const Rect alone = PosOf(*f, "confirm_btn");
  EXPECT_EQ(alone.left, confirm.left + 110);
  // The moved button must still end within the 464 pixel window.
  EXPECT_LE(alone.right, 464);
}

TEST(SkinLayouts, FeedbackBoxGeometry) {
  auto f = LoadSkin("tavrin_install_feedback_box.xml");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), (skin::Size{474, 220}));
  auto* opt = f->Find<skin::Option>("diagnosis_option");
  // The lookup by type gives null when the control is absent, so this stops the test before the
  // pointer is used.
  ASSERT_NE(opt, nullptr);
  // No click has happened yet, so the selection comes from the skin itself.
  EXPECT_TRUE(opt->IsSelected());
  const Rect join = PosOf(*f, "joinkc_btn"), forum = PosOf(*f, "forum_btn");
  EXPECT_EQ(join.Width(), 112);
  EXPECT_EQ(forum.Width(), 112);
  EXPECT_LE(forum.right, 474);
  EXPECT_LE(forum.bottom, 220);
}

TEST(SkinArchiveContents, EveryPictureTheLayoutsNameIsPresent) {
  auto zip = skintest::BuiltSkin();
  ASSERT_TRUE(zip);
  // Every "img/....png" a layout names, also those set only at run time by the windows.
  const std::regex picture(R"(img/[A-Za-z0-9_]+\.png)");
  size_t named = 0;
  for (const char* layout : {"tavrin_install_ui.xml", "tavrin_install_sdk_ui.xml", "tavrin_install_messagebox.xml",
                             "tavrin_install_feedback_box.xml"}) {
    auto xml = zip->FindText(layout);
    ASSERT_TRUE(xml) << layout;
    // The iterators point into xml, which lives until the end of the loop body. A picture named
    // twice is counted twice.
    for (std::sregex_iterator it(xml->begin(), xml->end(), picture), e; it != e; ++it, ++named)
      EXPECT_NE(zip->Find(it->str()), nullptr) << layout << ": " << it->str();
  }
  // Without a lower bound the loop would also pass if the pattern matched nothing at all.
  EXPECT_GT(named, 40u);
  // These names are checked even if no layout mentions them, so a picture missing from the archive
  // is noticed here and not when a window asks for it.
  for (const char* present :
       {"img/kwz.png", "img/kwz_logo_tag_xiaomi.png", "img/main_btn_normal.png", "img/main_btn_hover.png",
        "img/main_btn_disable.png", "img/bkg_main.png", "img/bkg_custom_install.png", "img/bkg_sdk_main.png",
        "img/bkg_message.png", "img/app_logo.png", "img/sdk_kwz.png", "img/kwz_title.png", "img/main_app_btn_normal.png",
        "img/main_app_btn_hover.png", "img/main_app_btn_disable.png", "img/sdk_confirm_btn_normal.png",
        "img/sdk_confirm_btn_hover.png", "img/sdk_confirm_btn_disable.png", "img/expand_up_btn_normal.png",
        "img/expand_up_btn_hover.png", "img/expand_down_btn_normal.png", "img/carousel_enable_btn.png",
        "img/carousel_disable_btn.png", "img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png",
        "img/carousel_3.png", "img/normal_opt.png", "img/select_opt.png", "img/custom_install_edit.png",
        "img/confirm_btn_normal.png", "img/cancel_btn_hover.png"})
    EXPECT_NE(zip->Find(present), nullptr) << present;
}

TEST(SkinArchiveContents, NamesCompareLikeWindowsAndBadZipsAreRefused) {
  auto zip = skintest::BuiltSkin();
  ASSERT_TRUE(zip);
  EXPECT_NE(zip->Find("IMG\\Carousel_0.PNG"), nullptr);
  // A leading "./" is ignored when names are compared.
  EXPECT_NE(zip->Find("./img/carousel_0.png"), nullptr);
  // "img" is only a folder in the paths, so it is not found as an entry.
  EXPECT_EQ(zip->Find("img"), nullptr);
  // Begins with the signature of a local header but has no end record, so a right start alone must
  // not be accepted.
  const uint8_t junk[] = {'P', 'K', 3, 4, 0, 0, 1, 2, 3};
  EXPECT_FALSE(skin::SkinArchive::FromMemory(junk));
  // An empty input and, below, a path that does not exist give an empty result like any other
  // refusal.
  EXPECT_FALSE(skin::SkinArchive::FromMemory({}));
  EXPECT_FALSE(skin::SkinArchive::FromFile("/nonexistent/skin.zip"));
}

}  // namespace
