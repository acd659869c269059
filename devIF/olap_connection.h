// KAVFOlapConnection: the driver's one connection to the OLAP server for a run.
//
// Each operation performs one API call, traces what went wrong and returns a status; the run
// sequence decides what a failure means. The other OLAP classes of the driver borrow the
// handles through the getters.
#ifndef VARSIFT_DEVIF_OLAP_CONNECTION_H_
#define VARSIFT_DEVIF_OLAP_CONNECTION_H_

#include <cstdint>

#include "kav_string.h"
#include "olap_api.h"

class KAVFOlapConnection {
 public:
  KAVFOlapConnection() = default;
  KAVFOlapConnection(const KAVFOlapConnection&) = delete;
  KAVFOlapConnection& operator=(const KAVFOlapConnection&) = delete;

  // EssInit with API version 0x60000 and olapMessageCallback. The API status, 0 on success.
  int16_t initApi();
  // EssLogin. The API status; the login context is kept on success.
  int16_t login(const KAVString& server, const KAVString& user, const KAVString& password);
  // Reads the database information: 0, or -2 on failure (size stays 0).
  int16_t getRetrievalBufferSize(const KAVString& application, const KAVString& database,
                                 uint32_t& size);
  // EssSetActive. The API status.
  int16_t setActive(const KAVString& application, const KAVString& database);
  // Opens the database's outline read-only. The API status; the outline is kept on success.
  int16_t openOutline(const KAVString& application, const KAVString& database);
  // 0 or -2.
  int16_t closeOutline();
  // 0 or -2.
  int16_t clearActive();
  // Logs off when logged on; always 0.
  int16_t logout();
  // 0 or -2.
  int16_t term();

  EssInstance getInstance() const { return ivInstance; }
  EssContext getContext() const { return ivContext; }
  EssOutline getOutline() const { return ivOutline; }

  // The API's message callback: messages of level 4 and above are traced and kept as the
  // message channel's context (returns 1); lower levels are ignored (returns 0).
  static int32_t olapMessageCallback(void* context, int32_t number, int16_t level,
                                     const char* logText, const char* messageText);

 private:
  EssInstance ivInstance = 0;
  EssContext ivContext = 0;
  EssOutline ivOutline = 0;
};

#endif  // VARSIFT_DEVIF_OLAP_CONNECTION_H_
