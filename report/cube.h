// Cube: the report's read-only view of a cube on the OLAP server: its outline, held in memory,
// and the values of small cross products of members, asked for with report scripts.
#ifndef VARSIFT_REPORT_CUBE_H_
#define VARSIFT_REPORT_CUBE_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varsift::report {

struct Logon {
  std::string location = "localhost";
  std::string user;
  std::string password;
  std::string application;
  std::string database;
};

struct Member {
  std::string name;
  int dimension = -1;         // index into Cube::dimensions()
  int generation = 1;         // 1 for the dimension member
  int parent = -1;            // member id; -1 for the dimension member
  std::vector<int> children;  // member ids in outline order (shared instances as their base)
};

struct Dimension {
  std::string name;
  int top = -1;  // member id of the dimension member
  bool time = false;
  // Names of the generations below the dimension member (generation 2 first), as the import
  // gave them; shorter than the dimension's depth, or empty, where none were given.
  std::vector<std::string> levelNames;
};

class Cube {
 public:
  // Logs on, makes the database active and reads its outline. ReportError on any failure,
  // with the server's message.
  static std::unique_ptr<Cube> Open(const Logon& logon);
  ~Cube();
  Cube(const Cube&) = delete;
  Cube& operator=(const Cube&) = delete;

  const std::vector<Dimension>& dimensions() const { return ivDimensions; }
  const Member& member(int id) const { return ivMembers[id]; }
  // The member of that name (a shared instance's base), or -1.
  int find(std::string_view name) const;
  // The members of the member's dimension that share its generation, in outline order.
  std::vector<int> generationOf(int id) const;

  // The values of the cross product of the axes (each a list of members of one dimension, no
  // two axes of one dimension), the first axis varying slowest, with every other dimension at
  // the member of `fixed` for that dimension (none listed: its dimension member). A missing
  // value is NaN. ReportError when the server refuses.
  std::vector<double> values(const std::vector<std::vector<int>>& axes,
                             const std::vector<int>& fixed) const;

  // The log-on's location, user and cube; the password is not kept.
  const Logon& logon() const { return ivLogon; }

 private:
  struct Session;
  Cube() = default;
  void readOutline();
  int addMember(unsigned handle, int dimension, int parent);

  Logon ivLogon;
  std::unique_ptr<Session> ivSession;
  std::vector<Dimension> ivDimensions;
  std::vector<Member> ivMembers;
  std::unordered_map<std::string, int> ivByName;
};

}  // namespace varsift::report

#endif  // VARSIFT_REPORT_CUBE_H_
