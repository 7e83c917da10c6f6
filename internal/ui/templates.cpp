// The page's template set: the built-in templates parsed once, with contextual HTML escaping
// ({{%AUTOESCAPE context="HTML"}} at the top of every file: text, attribute, URL and script
// positions each get their own escaping), into one frozen cache that every thread reads.
// Each page is the layout frame with the page's template included as its body.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "internal/ui/ui.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {

extern const std::pair<std::string_view, std::string_view> kEmbedded[];
extern const int kEmbeddedCount;

namespace {

constexpr std::string_view kTemplates[] = {"layout.html", "home.html", "link.html", "signin.html"};
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

std::string_view embedded(std::string_view name) {
  for (int i = 0; i < kEmbeddedCount; ++i)
    if (kEmbedded[i].first == name) return kEmbedded[i].second;
  return {};
}

struct TemplateSet {
  ctemplate::TemplateCache cache;
  std::optional<base::Error> err;
};

TemplateSet& templateSet() {
  static TemplateSet* set = [] {
    auto* s = new TemplateSet;
    // Never look on disk: a name that isn't built in is an error.
    s->cache.SetTemplateRootDirectory("/nonexistent-ostrel-templates/");
    for (std::string_view name : kTemplates) {
      std::string_view text = embedded(name);
      if (text.empty()) {
        s->err = base::Errorf("page template {}: not built in", name);
        break;
      }
      if (!s->cache.StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                          ctemplate::TemplateString(text.data(), text.size()),
                                          kStrip)) {
        s->err = base::Errorf("page template {}: does not parse", name);
        break;
      }
    }
    s->cache.Freeze();
    return s;
  }();
  return *set;
}

const char* bodyName(Page page) {
  switch (page) {
    case Page::Home:
      return "home.html";
    case Page::Link:
      return "link.html";
    case Page::Signin:
      return "signin.html";
  }
  return "home.html";
}

}  // namespace

std::string_view copyScript() { return embedded("copy.js"); }

base::Result<std::string> renderPage(
    Page page, bool refresh, const std::function<void(ctemplate::TemplateDictionary&)>& fill) {
  TemplateSet& set = templateSet();
  if (set.err) return base::Fail(*set.err);
  ctemplate::TemplateDictionary dict("page");
  if (refresh) dict.ShowSection("REFRESH");
  ctemplate::TemplateDictionary* body = dict.AddIncludeDictionary("BODY");
  body->SetFilename(bodyName(page));
  fill(*body);
  std::string out;
  out.reserve(64 * 1024);
  if (!set.cache.ExpandNoLoad("layout.html", kStrip, &dict, nullptr, &out))
    return base::Failf("page template {}: expanding failed", bodyName(page));
  return out;
}

}  // namespace ostrel::ui::detail

namespace ostrel::ui {

base::Result<void> ParseTemplates() {
  auto& set = detail::templateSet();
  if (set.err) return base::Fail(*set.err);
  return {};
}

}  // namespace ostrel::ui
