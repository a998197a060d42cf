#include "backup/internal/tally_runner/queries/template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace queries {
namespace {

class Row : public TemplateData {
 public:
  Row(std::string name, int64_t count) : name_(std::move(name)), count_(count) {}
  std::optional<FieldValue> Field(std::string_view name) const override {
    if (name == "Name") return name_;
    if (name == "Count") return count_;
    return std::nullopt;
  }
  std::string_view TypeName() const override { return "Row"; }

 private:
  std::string name_;
  int64_t count_;
};

class Rows : public TemplateData {
 public:
  std::vector<Row> rows;
  std::optional<size_t> Size() const override { return rows.size(); }
  const TemplateData& Element(size_t i) const override { return rows[i]; }
  std::string_view TypeName() const override { return "Rows"; }
};

FuncMap Funcs() {
  return {{"twice", [](const FieldValue& v) -> base::Result<std::string> {
             const auto* n = std::get_if<int64_t>(&v);
             if (n == nullptr) return base::New("not an integer");
             return std::to_string(*n * 2);
           }}};
}

std::string Render(std::string_view text, const TemplateData& data) {
  auto t = Template::Parse("t", text, Funcs());
  EXPECT_TRUE(t.ok()) << t.error().Message();
  if (!t.ok()) return "";
  std::string out;
  base::Error err = t->Execute(data, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(Template, FieldsFunctionsAndText) {
  const Row row("a", 21);
  EXPECT_EQ(Render("<b>{{.Name}}</b>={{ .Count }}, {{.Count | twice}}{{.Count|twice}}", row),
            "<b>a</b>=21, 4242");
  EXPECT_EQ(Render("no actions { } }}", row), "no actions { } }}");
}

TEST(Template, RangeRepeatsPerElementAndWritesNothingForAnEmptyList) {
  Rows rows;
  EXPECT_EQ(Render("[{{range .}}<{{.Name}}>{{end}}]", rows), "[]");
  rows.rows = {Row("x", 1), Row("y", 2)};
  EXPECT_EQ(Render("[{{range .}}{{.Name}}{{.Count | twice}};{{end}}]", rows), "[x2;y4;]");
}

TEST(Template, InsertedValuesAreEscapedTemplateTextIsNot) {
  const Row row(R"(a<b && c>"d" 'e')", 1);
  EXPECT_EQ(Render("<i>{{.Name}}</i>", row),
            "<i>a&lt;b &amp;&amp; c&gt;&#34;d&#34; &#39;e&#39;</i>");
}

// A control character is shown, not written raw: C0 and delete as the
// references to their pictures, C1 as "\u0085"; tab, line feed, carriage
// return and every other byte stay as they are.
TEST(Template, ControlCharactersAreShownEveryOtherByteKept) {
  const std::string kept =
      "\t\n\r \xc2\xa0 \xe6\x97\xa5\xe6\x9c\xac \xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a "
      "\xf0\x9f\x98\x80 e\xcc\x81 \xe2\x90\x80 \\u0000 \xff\xfe\xc2";
  const struct {
    std::string in, out;
  } cases[] = {
      {std::string("a\0b", 3), "a&#9216;b"},
      {"\x01\x08\x0b\x0c\x0e\x1f", "&#9217;&#9224;&#9227;&#9228;&#9230;&#9247;"},
      {"\x1b[31mred", "&#9243;[31mred"},
      {"\x7f", "&#9249;"},
      {"x\xc2\x80y\xc2\x85\xc2\x9b", "x\\u0080y\\u0085\\u009b"},
      {std::string("<\0>", 3), "&lt;&#9216;&gt;"},
      {kept, kept},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render("{{.Name}}", Row(c.in, 1)), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(EscapeHTML(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Template, PrintsEachKindPlainly) {
  class Kinds : public TemplateData {
   public:
    std::optional<FieldValue> Field(std::string_view name) const override {
      if (name == "Int") return int64_t{-42};
      if (name == "Real") return 12.5;
      if (name == "Whole") return 3.0;
      if (name == "Big") return 1e21;
      if (name == "Large") return 1234567.5;
      if (name == "Tiny") return 1e-5;
      if (name == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (name == "Inf") return std::numeric_limits<double>::infinity();
      if (name == "Hours") return std::chrono::nanoseconds(std::chrono::hours(2));
      if (name == "Ms") return std::chrono::nanoseconds(1500000);
      if (name == "Zero") return std::chrono::nanoseconds(0);
      if (name == "Time") return *ParseRFC3339("2024-03-01T09:00:00.25Z");
      return std::nullopt;
    }
    std::string_view TypeName() const override { return "Kinds"; }
  } kinds;
  EXPECT_EQ(Render("{{.Int}} {{.Real}} {{.Whole}} {{.Big}} {{.Large}} {{.Tiny}} {{.NaN}} {{.Inf}}",
                   kinds),
            "-42 12.5 3 1e+21 1234567.5 1e-05 NaN +Inf");
  EXPECT_EQ(Render("{{.Hours}} {{.Ms}} {{.Zero}}", kinds), "2h0m0s 1.5ms 0s");
  EXPECT_EQ(Render("{{.Time}}", kinds), "2024-03-01 09:00:00.25 +0000 UTC");
}

TEST(Template, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.Name", "template: t:2: unclosed action"},
      {"{{range .}}x", "template: t:1: unexpected EOF: range without {{end}}"},
      {"x{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{.Name | nope}}", R"(template: t:1: function "nope" not defined)"},
      {"{{Name}}", R"(template: t:1: unsupported action "Name")"},
      {"{{range .Rows}}{{end}}", "template: t:1: range needs the current data: {{range .}}"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("t", c.text, Funcs());
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(Template, ExecutionErrorsKeepWhatWasWritten) {
  const Row row("a", 1);
  auto t = Template::Parse("t", "ok {{.Name}} {{.Missing}}", Funcs());
  ASSERT_TRUE(t.ok());
  std::string out;
  base::Error err = t->Execute(row, &out);
  EXPECT_EQ(err.Message(),
            R"(template: t:1: executing "t" at <.Missing>: can't evaluate field Missing in Row)");
  EXPECT_EQ(out, "ok a ");

  auto bad_func = Template::Parse("t", "{{.Name | twice}}", Funcs());
  ASSERT_TRUE(bad_func.ok());
  EXPECT_EQ(
      bad_func->Execute(row, &out).Message(),
      R"(template: t:1: executing "t" at <.Name | twice>: error calling twice: not an integer)");

  auto range = Template::Parse("t", "{{range .}}{{end}}", Funcs());
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range->Execute(row, &out).Message(),
            R"(template: t:1: executing "t" at <range .>: range can't iterate over Row)");
}

}  // namespace
}  // namespace queries
