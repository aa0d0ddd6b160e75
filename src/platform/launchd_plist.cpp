#include "platform/launchd_plist.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "common/text.h"
#include "common/xml.h"

namespace ostra::platform {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kFooter = "</dict>\n</plist>\n";

class Writer {
 public:
  Writer() : text_(kHeader) {}
  void String(std::string_view key, std::string_view value) {
    Key(key);
    text_.append("\t<string>").append(XmlEscape(value)).append("</string>\n");
  }
  void OptionalString(std::string_view key, std::string_view value) {
    if (!value.empty()) String(key, value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    text_.append(value ? "\t<true/>\n" : "\t<false/>\n");
  }
  void Array(std::string_view key, const std::vector<std::string>& values) {
    Key(key);
    text_.append("\t<array>\n");
    for (const auto& v : values) text_.append("\t\t<string>").append(XmlEscape(v)).append("</string>\n");
    text_.append("\t</array>\n");
  }
  std::string Done() && { return std::move(text_.append(kFooter)); }

 private:
  void Key(std::string_view key) { text_.append("\t<key>").append(XmlEscape(key)).append("</key>\n"); }
  std::string text_;
};

// One value of a property list, as far as a launchd job needs it.
struct Value {
  enum class Kind { kString, kBool, kArray, kOther } kind = Kind::kOther;
  std::string text;
  bool flag = false;
  std::vector<Value> items;
};

// A reader of the XML elements of a property list, from its top <dict>.
class Reader {
 public:
  explicit Reader(std::string_view xml) : xml_(xml) {}

  Result<LaunchdJob> Job() {
    const size_t plist = xml_.find("<plist");
    if (plist == std::string_view::npos) return Fail("not an XML property list");
    const size_t dict = xml_.find("<dict>", plist);
    if (dict == std::string_view::npos) return Fail("not an XML property list");
    at_ = dict + 6;
    std::vector<std::pair<std::string, Value>> entries;
    if (auto s = DictEntries(0, &entries); !s) return std::unexpected(s.error());

    LaunchdJob job;
    // The first of a repeated key counts.
    auto find = [&](std::string_view key) -> const Value* {
      for (const auto& [k, v] : entries) {
        if (k == key) return &v;
      }
      return nullptr;
    };
    const Value* label = find("Label");
    if (label == nullptr || label->kind != Value::Kind::kString) return Fail("no Label string");
    job.label = label->text;
    const Value* args = find("ProgramArguments");
    if (args == nullptr || args->kind != Value::Kind::kArray) return Fail("no ProgramArguments array");
    for (const auto& item : args->items) {
      if (item.kind != Value::Kind::kString) return Fail("ProgramArguments holds something other than strings");
      job.program_arguments.push_back(item.text);
    }
    auto flag = [&](std::string_view key, bool& out) {
      if (const Value* v = find(key); v != nullptr && v->kind == Value::Kind::kBool) out = v->flag;
    };
    auto text = [&](std::string_view key, std::string& out) {
      if (const Value* v = find(key); v != nullptr && v->kind == Value::Kind::kString) out = v->text;
    };
    flag("RunAtLoad", job.run_at_load);
    flag("KeepAlive", job.keep_alive);
    text("LimitLoadToSessionType", job.limit_load_to_session_type);
    text("StandardOutPath", job.standard_out_path);
    text("StandardErrorPath", job.standard_error_path);
    text("WorkingDirectory", job.working_directory);
    return job;
  }

 private:
  // Deep enough for any real job (KeepAlive and the socket keys nest two or
  // three levels), shallow enough that a crafted file cannot exhaust the stack.
  static constexpr int kMaxDepth = 32;

  std::unexpected<Error> Damaged(std::string_view what) const {
    return Fail(ErrorCode::kInvalidInput,
                "damaged XML property list: " + std::string(what) + " at byte " + std::to_string(at_));
  }

  // White space and comments.
  void Skip() {
    for (;;) {
      while (at_ < xml_.size() && IsSpace(xml_[at_])) ++at_;
      if (!Next("<!--")) return;
      const size_t end = xml_.find("-->", at_);
      at_ = end == std::string_view::npos ? xml_.size() : end + 3;
    }
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool Next(std::string_view token) const { return xml_.substr(at_, token.size()) == token; }
  bool Take(std::string_view token) {
    if (!Next(token)) return false;
    at_ += token.size();
    return true;
  }

  // The text up to `close`, unescaped, with `at_` just after the opening tag
  // `element`; then `at_` after `close`. An error names the opening tag's place.
  Result<std::string> TextUntil(std::string_view close, std::string_view element) {
    const size_t end = xml_.find(close, at_);
    std::string_view raw = xml_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
    if (end == std::string_view::npos || raw.find('<') != std::string_view::npos) {
      at_ -= element.size();
      return Damaged(std::string(element) + (end == std::string_view::npos ? " is not closed" : " holds markup"));
    }
    at_ = end + close.size();
    return XmlUnescape(raw);
  }

  // The entries of a <dict> up to its </dict>; `out` may be null (a nested
  // dictionary is only read over).
  Status DictEntries(int depth, std::vector<std::pair<std::string, Value>>* out) {
    for (;;) {
      Skip();
      if (Take("</dict>")) return Ok();
      if (at_ >= xml_.size()) return Damaged("<dict> is not closed");
      if (!Take("<key>")) return Damaged("a <dict> entry without <key>");
      auto key = TextUntil("</key>", "<key>");
      if (!key) return std::unexpected(key.error());
      Skip();
      auto value = ParseValue(depth + 1);
      if (!value) return std::unexpected(value.error());
      if (out != nullptr) out->emplace_back(std::move(*key), std::move(*value));
    }
  }

  Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Damaged("elements nested too deeply");
    Value v;
    if (Take("<string>")) {
      auto text = TextUntil("</string>", "<string>");
      if (!text) return std::unexpected(text.error());
      v.kind = Value::Kind::kString;
      v.text = std::move(*text);
      return v;
    }
    if (Take("<string/>")) {
      v.kind = Value::Kind::kString;
      return v;
    }
    for (const bool flag : {true, false}) {
      if (Take(flag ? "<true/>" : "<false/>")) {
        v.kind = Value::Kind::kBool;
        v.flag = flag;
        return v;
      }
    }
    if (Take("<array/>")) {
      v.kind = Value::Kind::kArray;
      return v;
    }
    if (Take("<array>")) {
      v.kind = Value::Kind::kArray;
      for (;;) {
        Skip();
        if (Take("</array>")) return v;
        if (at_ >= xml_.size()) return Damaged("<array> is not closed");
        auto item = ParseValue(depth + 1);
        if (!item) return std::unexpected(item.error());
        v.items.push_back(std::move(*item));
      }
    }
    if (Take("<dict/>")) return v;
    if (Take("<dict>")) {
      if (auto s = DictEntries(depth, nullptr); !s) return std::unexpected(s.error());
      return v;
    }
    for (std::string_view name : {"integer", "real", "date", "data"}) {
      const std::string open = "<" + std::string(name) + ">";
      if (Take(open)) {
        auto text = TextUntil("</" + std::string(name) + ">", open);
        if (!text) return std::unexpected(text.error());
        return v;
      }
    }
    if (at_ >= xml_.size()) return Damaged("a value is missing");
    return Damaged("an element that is not a property list value");
  }

  std::string_view xml_;
  size_t at_ = 0;
};

}  // namespace

std::string LaunchdPlistText(const LaunchdJob& job) {
  Writer w;
  w.String("Label", job.label);
  w.Array("ProgramArguments", job.program_arguments);
  w.Bool("RunAtLoad", job.run_at_load);
  w.Bool("KeepAlive", job.keep_alive);
  w.OptionalString("LimitLoadToSessionType", job.limit_load_to_session_type);
  w.OptionalString("StandardOutPath", job.standard_out_path);
  w.OptionalString("StandardErrorPath", job.standard_error_path);
  w.OptionalString("WorkingDirectory", job.working_directory);
  return std::move(w).Done();
}

Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml) {
  if (StartsWith(xml, "bplist")) return Fail("a binary property list (plutil -convert xml1 makes it readable)");
  return Reader(xml).Job();
}

}  // namespace ostra::platform
