// The outcome of a server call: success, or one of the ESS_STS_* codes and the server message that
// explains it. Every fallible function of the server layer returns one.
#ifndef VARSIFT_SERVER_STATUS_H_
#define VARSIFT_SERVER_STATUS_H_

#include <string>

namespace varsift::server {

struct Status {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
  static Status Ok() { return {}; }
};
Status Error(int code, std::string message);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_STATUS_H_
