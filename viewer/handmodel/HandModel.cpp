/*
 * Builds a HandModel from a comma-separated joint table. readCsvRecord assembles a record,
 * nextCsvCell takes cells off its front, and setField turns them into numbers and limit modes in a
 * HandModelRow, guided by the column indices found in the header. Loading then takes two passes:
 * the first creates the joints and links each to its parent, the second places the roots and sets
 * coordinates, limits and shares. The model's two lists and two maps share one joint index, so
 * they are filled together and emptied together.
 */
#include "viewer/handmodel/HandModel.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <istream>
#include <numbers>

#include "viewer/handmodel/PlaneAngles.h"

namespace {

// The table's columns; a header cell's position in this list is its index.
constexpr std::array<const char*, 27> kColumns = {
    "Name",        "Base_Name", "X_Position", "Y_Position",   "Z_Position",  "XY_Rotation",  "YZ_Rotation",
    "ZX_Rotation", "Bend",      "Twist",      "Flex",         "Dist",        "Bend_Min",     "Bend_Max",
    "Bend_Ends",   "Twist_Min", "Twist_Max",  "Twist_Ends",   "Flex_Min",    "Flex_Max",     "Flex_Ends",
    "Dist_Min",    "Dist_Max",  "Dist_Ends",  "Rotate_Share", "Rotate_Frac", "Displace_Frac"};
// Anchors into kColumns; the columns between them are reached by offset, so both must change
// together. ZX_Rotation, for example, is kXYRotation + 2 = 7.
enum Column {
  kName = 0,
  kBaseName = 1,
  kXPosition = 2,
  kXYRotation = 5,
  kBend = 8,
  kTwist = 9,
  kFlex = 10,
  kDist = 11,
  kBendMin = 12,
  kRotateShare = 24,
  kDisplaceFrac = 26
};
// Only a reservation size: a table with more or fewer joints loads as well.
constexpr std::size_t kExpectedJoints = 21;

int columnIndex(const std::string& name) {
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    if (name == kColumns[i]) return static_cast<int>(i);
  return -1;
}

// The default of a numeric column, used for "nan" and "inf" cells.
double columnDefault(int column) {
  // The Dist limits (21 to 23) lie outside this range and default to 0. Twist_Max is column 16, so
  // k = 4 and 4 % 3 = 1 gives +pi.
  if (column >= kBendMin && column < kBendMin + 9) {
    const int k = column - kBendMin;  // min, max, ends of Bend, Twist, Flex
    return k % 3 == 0 ? -std::numbers::pi : std::numbers::pi;
  }
  if (column >= kRotateShare && column <= kDisplaceFrac) return 1.0;
  return 0.0;
}

// Sets the row field of `column` from the untrimmed cell.
void setField(HandModelRow& row, int column, const std::string& cell) {
  // Unknown header cells arrive as -1 and are dropped here; the two name columns are handled by
  // the reader itself.
  if (column < 0 || column == kName || column == kBaseName) return;
  if (column >= kBendMin && column <= kBendMin + 11) {
    // Limits come in threes per coordinate: Dist_Max is column 22, so 10 / 3 = 3 picks the fourth
    // limit and 10 % 3 = 1 its max.
    const int coord = (column - kBendMin) / 3, part = (column - kBendMin) % 3;
    CoordLimit& limit = row.limits[coord];
    if (part == 2) {
      limit.mode = parseLimitMode(cell);
    } else {
      (part == 0 ? limit.min : limit.max) = parseCellNumber(cell, columnDefault(column));
    }
    return;
  }
  const double value = parseCellNumber(cell, columnDefault(column));
  if (column < kXYRotation) {
    row.position[column - kXPosition] = value;
  } else if (column < kBend) {
    row.rotation[column - kXYRotation] = value;
  } else if (column <= kDist) {
    row.coords[column - kBend].value = value;
  } else if (column >= kRotateShare && column <= kDisplaceFrac) {
    row.shares[column - kRotateShare] = value;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ------------------------------------------------------------------ HandModel

JointModifier* HandModel::Get_Joint(int i) const {
  // The sign is tested before the cast, since a negative index would wrap to a huge one. The model
  // keeps ownership of the returned joint.
  return i >= 0 && i < size() ? joints[static_cast<std::size_t>(i)].get() : nullptr;
}

void HandModel::clear() {
  // Children before their parents: a destroyed parent would otherwise turn
  // each of its children into a root first.
  while (!joints.empty()) joints.pop_back();
  names.clear();
  // The keys are the addresses of the joints just destroyed, so they must not outlive them.
  indexOfJoint.clear();
  indexOfName.clear();
}

// ------------------------------------------------------------------ CSV cells

bool readCsvRecord(std::string& record, std::istream& in) {
  record.clear();
  if (!in.good()) return false;
  std::getline(in, record);
  bool quoted = false;
  // Both i and quoted carry over when a line is appended, so the scan resumes at the joining
  // newline and each character is examined in one state only.
  std::size_t i = 0;
  for (;;) {
    for (; i < record.size(); ++i) {
      if (record[i] != '"') continue;
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < record.size() && record[i + 1] == '"') {
        ++i;  // a doubled quote inside the section
      } else {
        quoted = false;
      }
    }
    if (!quoted) return true;
    if (!in.good()) {
      record.clear();
      return false;
    }
    std::string next;
    std::getline(in, next);
    record += '\n';
    record += next;
  }
}

bool nextCsvCell(std::string& cell, std::string& rest) {
  cell.clear();
  if (rest.empty()) return false;
  // The separator stays in front of the following cell and is removed here. From ",a,,b" the calls
  // yield "a", an empty cell and "b"; a trailing comma likewise yields one last empty cell.
  if (rest[0] == ',') rest.erase(0, 1);
  if (rest.empty() || rest[0] == ',') return true;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] != ',') {
    if (rest[i] != '"') {
      cell += rest[i++];
      continue;
    }
    // A quoted section may start in the middle of a cell, and its commas are plain text: ab"c,d"e
    // becomes abc,de.
    ++i;  // the opening quote
    for (;;) {
      if (i >= rest.size()) {
        rest.clear();
        return false;
      }
      if (rest[i] == '"') {
        if (i + 1 < rest.size() && rest[i + 1] == '"') {
          cell += '"';
          i += 2;
          continue;
        }
        ++i;  // the closing quote
        break;
      }
      cell += rest[i++];
    }
  }
  rest.erase(0, i);
  return true;
}

std::string trimCell(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\b' && c != '\r') s += c;
  const char* blanks = " \t\n";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return s.empty() ? s : s.substr(s.size() - 1);
  const std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

int parseLimitMode(const std::string& cell) {
  if (cell.find("FIXED") != std::string::npos) return LIMIT_FIXED;
  if (cell.find("LIMIT") != std::string::npos) return LIMIT_CLAMPED;
  if (cell.find("LOOP") != std::string::npos) return LIMIT_PERIODIC;
  return LIMIT_FREE;
}

double parseCellNumber(const std::string& cell, double fallback) {
  const char* p = cell.data();
  const char* end = p + cell.size();
  while (p < end && isBlank(*p)) ++p;
  // from_chars takes no leading '+'; it is skipped when a number follows.
  if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
  double value = 0.0;
  const auto [last, error] = std::from_chars(p, end, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) return fallback;  // beyond a double's range
  // An empty or non-numeric cell gives 0, not the fallback, and so overwrites the row's default; a
  // row that ends before the column keeps that default.
  if (error != std::errc() || last == p) return 0.0;
  return std::isfinite(value) ? value : fallback;
}

// ------------------------------------------------------------------ the reader

bool readHandModelCsv(HandModel& model, const std::string& prefix, const std::string& fileName,
                      std::vector<HandModelRow>* rows) {
  // Names are sorted, so the first one not below the prefix starts with it if any does. The
  // underscore is not part of the test: "Right" is also refused when "RightB_x" is loaded.
  const auto used = model.indexOfName.lower_bound(prefix);
  if (used != model.indexOfName.end() && used->first.starts_with(prefix)) return false;
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) return false;
  return readHandModelCsv(model, prefix, in, rows);
}

bool readHandModelCsv(HandModel& model, const std::string& prefix, std::istream& in,
                      std::vector<HandModelRow>* rows) {
  const auto used = model.indexOfName.lower_bound(prefix);
  if (used != model.indexOfName.end() && used->first.starts_with(prefix)) return false;

  std::string record, rest, cell;
  if (!readCsvRecord(record, in)) return false;
  std::vector<int> header;
  header.reserve(kColumns.size());
  // A separator before the first cell, so that an empty first cell stays a
  // cell of its own instead of letting the second one take its place.
  rest = "," + record;
  while (nextCsvCell(cell, rest)) header.push_back(columnIndex(trimCell(cell)));
  // Marks which of Bend, Twist, Flex and Dist the header names; a coordinate without a column gets
  // a zero step later.
  bool present[4] = {false, false, false, false};
  for (int column : header)
    if (column >= kBend && column <= kDist) present[column - kBend] = true;
  // The last check that can reject the table. It comes before the first change to the model, so a
  // failed load leaves the joints and maps as they were.
  if (header.size() < 2 || header[0] != kName || header[1] != kBaseName) return false;

  std::vector<HandModelRow> loaded;
  loaded.reserve(kExpectedJoints);
  model.joints.reserve(model.joints.size() + kExpectedJoints);
  // Holds this table's joints only, so a parent is never taken from an earlier load.
  std::map<std::string, JointModifier*> ownNames;
  const std::size_t firstJoint = model.joints.size();

  while (readCsvRecord(record, in)) {
    HandModelRow row;
    rest = "," + record;
    if (!nextCsvCell(cell, rest)) continue;
    const std::string name = trimCell(cell);
    if (name.empty() || name == "Name") continue;
    const std::string fullName = prefix + "_" + name;
    // The first row with a name wins; later ones are skipped.
    if (ownNames.count(fullName) != 0) continue;

    JointModifier* parent = nullptr;
    if (nextCsvCell(cell, rest)) {
      const auto found = ownNames.find(prefix + "_" + trimCell(cell));
      // A parent name not met so far leaves the pointer null, and the joint becomes a root.
      if (found != ownNames.end()) parent = found->second;
      for (std::size_t i = 2; i < header.size() && nextCsvCell(cell, rest); ++i)
        setField(row, header[i], cell);
    }

    auto joint = std::make_unique<JointModifier>(parent, fullName);
    JointModifier* added = joint.get();
    const int index = static_cast<int>(model.joints.size());
    model.joints.push_back(std::move(joint));
    model.names.push_back(fullName);
    model.indexOfJoint[added] = index;
    model.indexOfName[fullName] = index;
    ownNames[fullName] = added;
    // Exactly one row is stored per joint added, which keeps loaded[k] matched to
    // joints[firstJoint + k] below.
    loaded.push_back(row);
  }

  for (std::size_t k = 0; k < loaded.size(); ++k) {
    JointModifier& joint = *model.joints[firstJoint + k];
    const HandModelRow& row = loaded[k];
    // Position and rotation cells of a joint with a parent reach the caller through rows but do
    // not move the joint.
    if (!joint.hasParent()) {
      joint.translateRoot(Eigen::Vector3d(row.position[0], row.position[1], row.position[2]));
      joint.rotateRoot(
          basisFromModelAngles(joint.frames(0), row.rotation[0], row.rotation[1], row.rotation[2]));
    }
    // setCoords is given differences, not targets: with 0.2 now and 0.5 in the table, the step is
    // 0.3.
    const JointCoords now = joint.coords(0);
    JointCoords steps{};
    for (int c = 0; c < 4; ++c)
      if (present[c]) steps[c].value = row.coords[c].value - now[c].value;
    joint.setCoords(steps);
    if (joint.coordFilter() != nullptr) joint.coordFilter()->setLimits(row.limits);
    joint.setShares(row.shares);
    // A root's filters start again at the placed pose: a filter that still
    // remembers the start basis would take the placement for a turn under way
    // and carry it on at the first commit.
    if (!joint.hasParent() && joint.coordFilter() != nullptr)
      joint.coordFilter()->initFrom(*joint.coordFilter());
  }
  // Reached only on success, so the caller's vector is untouched when loading fails.
  if (rows != nullptr) *rows = std::move(loaded);
  return true;
}
