// The hand model's container and its table file: a comma-separated table with
// a header row and one row per joint (name, parent name, root pose, initial
// coordinates, their limits and the joint's shares). Rows become joints in
// file order; a parent must come before its children. Main thread only.
#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "viewer/handmodel/JointFrame.h"
#include "viewer/handmodel/Joints.h"

// The joints of one model, in load order: a joint's position is its index.
class HandModel {
 public:
  HandModel() = default;
  HandModel(const HandModel&) = delete;
  HandModel& operator=(const HandModel&) = delete;
  ~HandModel() { clear(); }

  // Joint i, or null when i is not below the joint count.
  JointModifier* Get_Joint(int i) const;
  int size() const { return static_cast<int>(joints.size()); }
  // Destroys every joint (children first) and empties the lists and maps.
  void clear();

  std::vector<std::unique_ptr<JointModifier>> joints;
  std::vector<std::string> names;
  std::map<const JointModifier*, int> indexOfJoint;
  std::map<std::string, int> indexOfName;
};

// One accepted row of the table, with the defaults for missing cells.
struct HandModelRow {
  std::array<double, 3> position{0.0, 0.0, 0.0};
  std::array<double, 3> rotation{0.0, 0.0, 0.0};  // XY, YZ, ZX
  JointCoords coords{};                           // Bend, Twist, Flex, Dist
  JointLimits limits = defaultJointLimits();
  JointShares shares{1.0, 1.0, 1.0};
};

// Loads the table `fileName` into `model`, naming each joint prefix + "_" +
// its row's name. False when a name with that prefix is already loaded, when
// the file cannot be opened, or when its header does not start with "Name",
// "Base_Name". True otherwise, also when no row was accepted. `rows`, when
// given, receives the accepted rows in load order.
bool readHandModelCsv(HandModel& model, const std::string& prefix, const std::string& fileName,
                      std::vector<HandModelRow>* rows = nullptr);
// The same from an open stream (the file reader's body).
bool readHandModelCsv(HandModel& model, const std::string& prefix, std::istream& in,
                      std::vector<HandModelRow>* rows = nullptr);

// One record: a line, joined with the following lines while a quoted section
// is open. False at the end of the input, or for a quote still open there.
bool readCsvRecord(std::string& record, std::istream& in);
// Takes the next cell off the front of `rest`. False when nothing is left, or
// for a quote that does not close (then `rest` is emptied).
bool nextCsvCell(std::string& cell, std::string& rest);
// Removes backspaces and carriage returns, then blanks (space, tab, newline)
// at both ends; a cell of blanks only keeps its last character.
std::string trimCell(const std::string& text);
// "FIXED" anywhere: 3; else "LIMIT": 2; else "LOOP": 1; else 0 (case-sensitive).
int parseLimitMode(const std::string& cell);
// The decimal number at the start of the cell (leading blanks skipped, text
// after it ignored), independent of the locale. `fallback` for a cell without
// a number and for "nan" and "inf".
double parseCellNumber(const std::string& cell, double fallback);
