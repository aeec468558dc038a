/*
 * Turns the JSON menu description into a checked AppMenu tree. parse_app_menu finds the list of
 * submenus and gives it to parse_items, which drops unwanted entries, tidies separators and passes
 * the rest to parse_entry; that one calls parse_items again for a submenu's own list. Refusals
 * travel as exceptions through the whole recursion, so a caller gets a complete menu or none.
 * parse_menu_accelerator instead returns nullopt, and parse_entry turns that into an Error when
 * the shortcut came from the page.
 */
#include "shell/menu.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace quenza {

namespace {

struct DesktopItem {
  std::string_view name;
  MenuRole role;
  std::string_view label;
  std::string_view accelerator;
};

// These shortcuts go through parse_menu_accelerator like those of the page, but its nullopt is not
// checked for them: a spelling it cannot map would leave the item silently without a shortcut.
constexpr std::array kDesktopItems = {
    DesktopItem{"Separator", MenuRole::separator, "", ""},
    DesktopItem{"Quit", MenuRole::quit, "Quit", "Ctrl+Q"},
    DesktopItem{"CloseWindow", MenuRole::close_window, "Close Window", "Ctrl+W"},
    DesktopItem{"Minimize", MenuRole::minimize, "Minimize", ""},
    DesktopItem{"Maximize", MenuRole::maximize, "Maximize", ""},
    DesktopItem{"Fullscreen", MenuRole::fullscreen, "Fullscreen", "F11"},
    DesktopItem{"Undo", MenuRole::undo, "Undo", "Ctrl+Z"},
    DesktopItem{"Redo", MenuRole::redo, "Redo", "Ctrl+Shift+Z"},
    DesktopItem{"Cut", MenuRole::cut, "Cut", "Ctrl+X"},
    DesktopItem{"Copy", MenuRole::copy, "Copy", "Ctrl+C"},
    DesktopItem{"Paste", MenuRole::paste, "Paste", "Ctrl+V"},
    DesktopItem{"SelectAll", MenuRole::select_all, "Select All", "Ctrl+A"},
};

// macOS application items with nothing to do on this desktop.
constexpr std::array<std::string_view, 3> kDroppedItems = {"Hide", "HideOthers", "ShowAll"};

struct NamedKey {
  std::string_view name;  // as written, compared without case
  std::string_view keysym;
};

// Names must be lower case here, since key_symbol lowers what it was given and then compares
// exactly.
constexpr std::array kNamedKeys = {
    NamedKey{"enter", "Return"},     NamedKey{"return", "Return"},   NamedKey{"escape", "Escape"},
    NamedKey{"esc", "Escape"},       NamedKey{"tab", "Tab"},         NamedKey{"space", "space"},
    NamedKey{"backspace", "BackSpace"}, NamedKey{"delete", "Delete"}, NamedKey{"insert", "Insert"},
    NamedKey{"home", "Home"},        NamedKey{"end", "End"},         NamedKey{"pageup", "Page_Up"},
    NamedKey{"pagedown", "Page_Down"}, NamedKey{"up", "Up"},          NamedKey{"down", "Down"},
    NamedKey{"left", "Left"},        NamedKey{"right", "Right"},     NamedKey{"plus", "plus"},
    NamedKey{"minus", "minus"},
};

constexpr std::array<std::pair<char, std::string_view>, 22> kPunctuation = {{
    {',', "comma"}, {'.', "period"}, {'/', "slash"}, {'\\', "backslash"}, {';', "semicolon"},
    {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'-', "minus"},
    {'=', "equal"}, {'`', "grave"}, {'+', "plus"}, {'!', "exclam"}, {'@', "at"},
    {'#', "numbersign"}, {'$', "dollar"}, {'%', "percent"}, {'^', "asciicircum"},
    {'&', "ampersand"}, {'*', "asterisk"}, {'(', "parenleft"}, {')', "parenright"},
}};

// A bare Cmd is not CmdOrCtrl: "Cmd+K" gives kMenuSuper, while "CmdOrCtrl+K" gives kMenuCtrl.
std::optional<unsigned> modifier_bit(std::string_view part) {
  std::string p = text::ascii_lower(part);
  if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") return kMenuCtrl;
  if (p == "shift") return kMenuShift;
  if (p == "alt" || p == "option") return kMenuAlt;
  if (p == "super" || p == "meta" || p == "cmd" || p == "command") return kMenuSuper;
  return std::nullopt;
}

// A letter comes out in lower case, so "N" and "n" both give "n", and a wanted Shift must be
// written as a modifier.
std::optional<std::string> key_symbol(std::string_view part) {
  if (part.size() == 1) {
    unsigned char c = static_cast<unsigned char>(part[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    for (const auto& [ch, sym] : kPunctuation)
      if (ch == part[0]) return std::string(sym);
    return std::nullopt;
  }
  std::string p = text::ascii_lower(part);
  for (const auto& k : kNamedKeys)
    if (k.name == p) return std::string(k.keysym);
  // The length limit leaves one or two digits, so n cannot pass 99 before the range check: "F11"
  // gives 1, then 11, while "F25" falls through to nullopt.
  if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(p[i]))) return std::nullopt;
      n = n * 10 + (p[i] - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  return std::nullopt;
}

std::string text_field(const Json& entry, const char* key, std::string_view what) {
  if (!entry.contains(key) || !entry[key].is_string() || entry[key].get<std::string>().empty())
    throw Error(fmt::format("A menu {} needs a non-empty \"{}\"", what, key));
  return entry[key].get<std::string>();
}

std::vector<MenuEntry> parse_items(const Json& items, bool top);

// "item" is looked at before "items" and wins when an object has both; other fields beside it are
// ignored.
MenuEntry parse_entry(const Json& entry, bool top) {
  if (!entry.is_object()) throw Error("A menu entry must be an object");
  MenuEntry out;
  if (entry.contains("item")) {
    if (top) throw Error("The menu bar holds submenus only");
    const Json& name = entry["item"];
    // A name that is no string is kept as JSON text for the message: 5 becomes "5", matches
    // nothing in the table and is refused.
    std::string text = name.is_string() ? name.get<std::string>() : dump_json(name);
    for (const auto& d : kDesktopItems) {
      if (d.name != text) continue;
      out.role = d.role;
      out.text = std::string(d.label);
      if (!d.accelerator.empty()) out.accelerator = parse_menu_accelerator(d.accelerator);
      return out;
    }
    throw Error(fmt::format("Unknown menu item \"{}\"", text));
  }
  if (entry.contains("items")) {
    out.role = MenuRole::submenu;
    out.text = text_field(entry, "text", "submenu");
    if (!entry["items"].is_array()) throw Error(fmt::format("The submenu \"{}\" needs a list of items", out.text));
    out.items = parse_items(entry["items"], false);
    return out;
  }
  if (top) throw Error("The menu bar holds submenus only");
  out.id = text_field(entry, "id", "item");
  out.text = text_field(entry, "text", "item");
  // null counts as no shortcut. Any other value must map, so a number or an empty string refuses
  // the whole menu.
  if (entry.contains("accelerator") && !entry["accelerator"].is_null()) {
    const Json& a = entry["accelerator"];
    std::string written = a.is_string() ? a.get<std::string>() : dump_json(a);
    out.accelerator = a.is_string() ? parse_menu_accelerator(written) : std::nullopt;
    if (!out.accelerator) throw Error(fmt::format("Cannot map the shortcut \"{}\" of \"{}\"", written, out.text));
  }
  return out;
}

// A malformed entry answers false, so that parse_entry gets to refuse it. As this test runs first,
// a dropped name is skipped even directly in the menu bar, where other desktop items throw.
bool dropped(const Json& entry) {
  if (!entry.is_object() || !entry.contains("item") || !entry["item"].is_string()) return false;
  std::string name = entry["item"].get<std::string>();
  for (std::string_view d : kDroppedItems)
    if (d == name) return true;
  return false;
}

std::vector<MenuEntry> parse_items(const Json& items, bool top) {
  std::vector<MenuEntry> out;
  for (const Json& entry : items) {
    if (dropped(entry)) continue;
    MenuEntry parsed = parse_entry(entry, top);
    // Dropped items may leave two separators together, or one at an end.
    if (parsed.role == MenuRole::separator && (out.empty() || out.back().role == MenuRole::separator)) continue;
    out.push_back(std::move(parsed));
  }
  // The loop never keeps two separators in a row, so removing one is enough.
  if (!out.empty() && out.back().role == MenuRole::separator) out.pop_back();
  return out;
}

}  // namespace

// "CmdOrCtrl+Shift+N" splits into three parts and gives modifiers 1 | 2 = 3 with the key "n". A
// key alone, such as "F11", is accepted with modifiers 0.
std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text) {
  MenuAccelerator out;
  std::vector<std::string_view> parts;
  // Split at "+", but a "+" standing last is the key itself ("Ctrl++").
  std::size_t start = 0;
  // The <= lets a text ending in "+" produce an empty last part, which key_symbol refuses; with <
  // the text "N+" would pass as plain "n".
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back(text.substr(plus, 1));
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto bit = modifier_bit(parts[i]);
    if (!bit) return std::nullopt;
    out.modifiers |= *bit;
  }
  auto key = key_symbol(parts.back());
  if (!key) return std::nullopt;
  out.key = *key;
  return out;
}

AppMenu parse_app_menu(const Json& description) {
  // Points into description, without a copy. A bare list is taken as well as an object with
  // "items"; an object lacking it stays selected and fails the array test.
  const Json* items = &description;
  if (description.is_object() && description.contains("items")) items = &description["items"];
  if (!items->is_array()) throw Error("A menu needs a list of submenus");
  AppMenu menu;
  menu.submenus = parse_items(*items, true);
  return menu;
}

}  // namespace quenza
