// Where a server's store file lies: "localhost" is the default store, other host names come from
// the servers file. Nothing listens on a network port; a "server" is its store file.
#ifndef VARSIFT_SERVER_SERVERS_CONFIG_H_
#define VARSIFT_SERVER_SERVERS_CONFIG_H_

#include <string>
#include <string_view>

#include "store.h"

namespace varsift::server {

// Environment settings.
inline constexpr const char* kStoreEnv = "VARSIFT_SERVER_STORE";        // store of "localhost"
inline constexpr const char* kServersFileEnv = "VARSIFT_SERVERS_FILE";  // the servers file

// The servers file: $VARSIFT_SERVERS_FILE, else ~/.varsift/servers.
std::string ServersFilePath();
// The default store: $VARSIFT_SERVER_STORE, else the servers file's "localhost" line, else
// ~/.varsift/localhost.db.
std::string DefaultStorePath();
// Store file of a host; an unknown host gives ESS_STS_UNKNOWN_HOST.
Status ResolveStorePath(std::string_view host, std::string* path);

}  // namespace varsift::server

#endif  // VARSIFT_SERVER_SERVERS_CONFIG_H_
