// docs/admin.md tells the administrator which words and numbers the requests
// take and which states drives and groups show. These tests hold its tables
// to the code's own: every word a table lists is one the code takes (with
// the number and text form the table gives it), and every word the code
// takes is in the table.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/core/edit_words.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace admin_doc_test {
namespace {

using Row = std::vector<std::string>;
using WordSet = std::set<std::string>;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

Row cells_of(const std::string& line) {
  Row cells;
  std::string cell;
  std::stringstream in(line.substr(1));  // past the leading '|'
  while (std::getline(in, cell, '|')) cells.push_back(trimmed(cell));
  return cells;
}

bool is_rule(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& cell) {
    return cell.find_first_not_of("-: ") == std::string::npos;
  });
}

// The body rows of the first table under the heading line `heading` (before
// the next heading); empty when there is no such heading or table.
std::vector<Row> first_table(const std::string& doc, const std::string& heading) {
  std::stringstream in(doc);
  std::string line;
  while (std::getline(in, line) && line != heading) {
  }
  std::vector<Row> rows;
  bool in_table = false;
  while (std::getline(in, line) && line.rfind('#', 0) != 0) {
    if (line.rfind('|', 0) != 0) {
      if (in_table) break;
      continue;
    }
    const bool header = !in_table;
    in_table = true;
    const Row row = cells_of(line);
    if (!header && !is_rule(row)) rows.push_back(row);
  }
  return rows;
}

// The text between the first two backticks of a cell; empty when none.
std::string code_word(const std::string& cell) {
  const auto open = cell.find('`');
  const auto close = open == std::string::npos ? open : cell.find('`', open + 1);
  if (close == std::string::npos) return "";
  return cell.substr(open + 1, close - open - 1);
}

// The number in a cell: the whole cell, or the one in parentheses.
int number_in(const std::string& cell) {
  const auto open = cell.find('(');
  return std::stoi(open == std::string::npos ? cell : cell.substr(open + 1));
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

template <typename Words>
WordSet as_set(const Words& words) {
  return WordSet(words.begin(), words.end());
}

WordSet first_column(const std::vector<Row>& rows) {
  WordSet words;
  for (const Row& row : rows) words.insert(code_word(row.at(0)));
  return words;
}

class AdminDocWords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    doc_ = new std::string(read_file(VORNA_SOURCE_DIR "/docs/admin.md"));
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
  }
  static std::vector<Row> table(const std::string& heading) {
    std::vector<Row> rows = first_table(*doc_, heading);
    EXPECT_FALSE(rows.empty()) << "docs/admin.md has no table under \"" << heading << '"';
    return rows;
  }

  static std::string* doc_;
};

std::string* AdminDocWords::doc_ = nullptr;

TEST_F(AdminDocWords, EditAttributesAndTheirFixedWordsAreTheOnesTheEditsCompareWith) {
  namespace words = edit_words;
  const struct {
    const char* heading;
    WordSet code;
  } cases[] = {
      {"### Physical-drive attributes", as_set(words::kPhysicalDriveAttributes)},
      {"### Hotspare words", as_set(words::kHotspareWords)},
      {"### Physical-drive locating words", as_set(words::kLocatingValues)},
      {"### Drive-group attributes", as_set(words::kDriveGroupAttributes)},
      {"### Drive-group locating words", as_set(words::kLocatingValues)},
      {"### Rescue-mode words", as_set(words::kRescueModeValues)},
      {"### Drive-group marker words", as_set(words::kDriveGroupMarkerValues)},
      {"### Virtual-drive attributes", as_set(words::kVirtualDriveAttributes)},
      {"### Stripe-cache words", as_set(words::kStripeCacheWords)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_column(table(c.heading)), c.code) << c.heading;
  }
}

// Each row: the word, the enumerator with its number in parentheses.
TEST_F(AdminDocWords, MarkerWordsAreTheParsersInAnyCase) {
  const auto* markers = vornapi::PhysicalDriveMarker_descriptor();
  WordSet documented;
  for (const Row& row : table("### Marker words")) {
    const std::string word = code_word(row.at(0));
    const auto* value = markers->FindValueByName(code_word(row.at(1)));
    ASSERT_NE(value, nullptr) << row.at(1);
    EXPECT_EQ(number_in(row.at(1)), value->number()) << row.at(1);
    EXPECT_EQ(parse_pd_marker(word), value->number()) << word;
    EXPECT_EQ(parse_pd_marker(upper(word)), value->number()) << upper(word);
    documented.insert(value->name());
  }
  for (int i = 0; i < markers->value_count(); ++i) {
    const auto* value = markers->value(i);
    if (value->number() == vornapi::PDM_UNKNOWN) continue;
    EXPECT_EQ(documented.count(value->name()), 1u) << value->name() << " has no word";
  }
}

// Each row: the word, the enumerator, its number.
TEST_F(AdminDocWords, RebuildSpeedsAreTheParsersWithTheirNumbers) {
  const auto* speeds = vornapi::RebuildSpeed_descriptor();
  WordSet documented;
  for (const Row& row : table("### Rebuild speeds")) {
    const std::string word = code_word(row.at(0));
    const auto* value = speeds->FindValueByName(code_word(row.at(1)));
    ASSERT_NE(value, nullptr) << row.at(1);
    EXPECT_EQ(number_in(row.at(2)), value->number()) << word;
    EXPECT_EQ(parse_rebuild_speed(word), value->number()) << word;
    EXPECT_EQ(parse_rebuild_speed(upper(word)), value->number()) << upper(word);
    documented.insert(word);
  }
  // The parser answers 0 for a word it does not take.
  WordSet taken;
  for (int i = 0; i < speeds->value_count(); ++i) {
    const int number = speeds->value(i)->number();
    const std::string name = rebuild_speed_str(number);
    if (number != 0 && parse_rebuild_speed(name) == number) taken.insert(name);
  }
  EXPECT_EQ(documented, taken);
}

// Each row: the enumerator, its number; the severities also their text.
TEST_F(AdminDocWords, PoliciesScheduleModesAndSeveritiesAreTheSchemasWithTheirNumbers) {
  const struct {
    const char* heading;
    const google::protobuf::EnumDescriptor* values;
  } cases[] = {
      {"### Check policies", vornapi::CCPolicy_descriptor()},
      {"### Schedule modes", vornapi::CCScheduleMode_descriptor()},
      {"### Severities", vornapi::EventSeverity_descriptor()},
  };
  for (const auto& c : cases) {
    WordSet documented;
    for (const Row& row : table(c.heading)) {
      const std::string name = code_word(row.at(0));
      const auto* value = c.values->FindValueByName(name);
      ASSERT_NE(value, nullptr) << c.heading << ": " << name;
      EXPECT_EQ(number_in(row.at(1)), value->number()) << name;
      documented.insert(name);
    }
    WordSet schema;
    for (int i = 0; i < c.values->value_count(); ++i) schema.insert(c.values->value(i)->name());
    EXPECT_EQ(documented, schema) << c.heading;
  }
  for (const Row& row : table("### Severities")) {
    const std::string text = code_word(row.at(2));
    if (!text.empty()) EXPECT_EQ(parse_severity(text), number_in(row.at(1))) << text;
  }
}

// Each row: the enumerator, its text form. Listed are the states the
// server names, those whose text form is not "unknown".
TEST_F(AdminDocWords, StatesAreTheOnesTheServerNamesWithTheirTextForms) {
  const struct {
    const char* heading;
    const google::protobuf::EnumDescriptor* values;
    std::function<std::string(std::int32_t)> text;
  } cases[] = {
      {"## Physical-drive states", vornapi::PhysicalDriveState_descriptor(), pd_state_str},
      {"## Drive-group states", vornapi::DriveGroupState_descriptor(), dg_state_str},
  };
  for (const auto& c : cases) {
    WordSet documented;
    for (const Row& row : table(c.heading)) {
      const std::string name = code_word(row.at(0));
      const auto* value = c.values->FindValueByName(name);
      ASSERT_NE(value, nullptr) << c.heading << ": " << name;
      EXPECT_EQ(code_word(row.at(1)), c.text(value->number())) << name;
      documented.insert(name);
    }
    WordSet named;
    for (int i = 0; i < c.values->value_count(); ++i) {
      const auto* value = c.values->value(i);
      if (c.text(value->number()) != "unknown") named.insert(value->name());
    }
    EXPECT_EQ(documented, named) << c.heading;
  }
}

// The README's capability table names the edit attributes of a physical
// drive as the request takes them: "edit (a, b, c)".
TEST(AdminReadme, CapabilityTableNamesThePhysicalDriveAttributes) {
  std::stringstream readme(read_file(VORNA_SOURCE_DIR "/README.md"));
  std::string line;
  while (std::getline(readme, line) && line.rfind("| Physical drives:", 0) != 0) {
  }
  const auto open = line.find("edit (");
  ASSERT_NE(open, std::string::npos) << "no physical-drive row with \"edit (\" in README.md";
  const auto close = line.find(')', open);
  ASSERT_NE(close, std::string::npos) << line;
  WordSet named;
  std::stringstream list(line.substr(open + 6, close - open - 6));
  std::string word;
  while (std::getline(list, word, ',')) named.insert(trimmed(word));
  EXPECT_EQ(named, as_set(edit_words::kPhysicalDriveAttributes)) << line;
}

}  // namespace
}  // namespace admin_doc_test
}  // namespace vorna
