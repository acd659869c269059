/*
 * Wraps the OLAP C API calls of one session; each call returns a status and traces any failure.
 * initApi stores the instance that every EssFree and term use. login stores the context that the
 * database calls use. openOutline stores the handle that closeOutline takes. A failed init, login
 * or open leaves its handle at 0. The calls run in order: initApi, login, setActive, openOutline,
 * then closeOutline, clearActive, logout and term. Server messages reach olapMessageCallback,
 * which keeps error-level ones as the message channel's context.
 */
#include "olap_connection.h"

#include "kavf_trace.h"
#include "message.h"

int16_t KAVFOlapConnection::initApi() {
  EssInitInfo init{};
  init.version = ESS_API_VERSION_60;
  init.user_context = nullptr;
  init.message_func = &KAVFOlapConnection::olapMessageCallback;
  EssInstance instance = 0;
  EssStatus sts = EssInit(&init, &instance);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssInit: ", sts);
    ivInstance = 0;
    return static_cast<int16_t>(sts);
  }
  ivInstance = instance;
  return 0;
}

int16_t KAVFOlapConnection::login(const KAVString& server, const KAVString& user,
                                  const KAVString& password) {
  EssContext context = 0;
  uint16_t dbCount = 0;
  EssAppDbName* dbs = nullptr;
  EssStatus sts = EssLogin(ivInstance, server.c_str(), user.c_str(), password.c_str(), &dbCount,
                           &dbs, &context);
  // The database list that the login returns is not used. It is freed with the instance whenever
  // the API handed one back, on failure too.
  if (dbs != nullptr) EssFree(ivInstance, dbs);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssLogin: ", sts);
    ivContext = 0;
    return static_cast<int16_t>(sts);
  }
  ivContext = context;
  return 0;
}

int16_t KAVFOlapConnection::getRetrievalBufferSize(const KAVString& application,
                                                   const KAVString& database, uint32_t& size) {
  size = 0;
  EssDbInfo* info = nullptr;
  EssStatus sts = EssGetDatabaseInfo(ivContext, application.c_str(), database.c_str(), &info);
  // A success that returns no info also counts as failure. Here -2 is returned instead of the API
  // status, and size stays 0 as set above.
  if (sts != 0 || info == nullptr) {
    KAVF_TRACE("EssGetDatabaseInfo failed: sts = ", sts);
    if (info != nullptr) EssFree(ivInstance, info);
    return -2;
  }
  // The size is copied before the info is freed.
  size = info->retrieval_buffer_size;
  EssFree(ivInstance, info);
  return 0;
}

int16_t KAVFOlapConnection::setActive(const KAVString& application, const KAVString& database) {
  uint16_t access = 0;
  EssStatus sts = EssSetActive(ivContext, application.c_str(), database.c_str(), &access);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssSetActive:", application.c_str(), ",", database.c_str(), ": ", sts);
  }
  // The status is returned on both paths; the access level is not kept.
  return static_cast<int16_t>(sts);
}

int16_t KAVFOlapConnection::openOutline(const KAVString& application, const KAVString& database) {
  EssObjectDef object{};
  object.context = ivContext;
  object.type = ESS_OBJTYPE_OUTLINE;
  object.app = application.c_str();
  object.db = database.c_str();
  // The outline file is named like the database.
  object.file_name = database.c_str();
  EssOutline outline = 0;
  EssStatus sts = EssOtlOpenOutline(ivContext, &object, 0, 0, &outline);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssOtlOpenOutline failed: ", sts);
    ivOutline = 0;
    return static_cast<int16_t>(sts);
  }
  ivOutline = outline;
  return 0;
}

int16_t KAVFOlapConnection::closeOutline() {
  // On failure ivOutline is left as it was. After a failed open it is already 0, and the tests
  // expect -2 here.
  EssStatus sts = EssOtlCloseOutline(ivOutline);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssOtlCLoseOutline failed: ", sts);
    return -2;
  }
  ivOutline = 0;
  return 0;
}

int16_t KAVFOlapConnection::clearActive() {
  EssStatus sts = EssClearActive(ivContext);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssClearActive failed: ", sts);
    return -2;
  }
  return 0;
}

int16_t KAVFOlapConnection::logout() {
  // EssLogout's status is ignored. With no context no call is made, so a second logout also
  // returns 0.
  if (ivContext != 0) EssLogout(ivContext);
  ivContext = 0;
  return 0;
}

int16_t KAVFOlapConnection::term() {
  EssStatus sts = EssTerm(ivInstance);
  if (sts != 0) {
    KAVF_TRACE("ERROR EssTerm: ", sts);
    return -2;
  }
  // The instance is cleared only on success, so a second term on the 0 instance returns -2, as the
  // tests show.
  ivInstance = 0;
  return 0;
}

int32_t KAVFOlapConnection::olapMessageCallback(void* /*context*/, int32_t number, int16_t level,
                                                const char* /*logText*/, const char* messageText) {
  // Messages below the error level are ignored and 0 is returned.
  if (level < ESS_LEVEL_ERROR) return 0;
  const char* text = messageText != nullptr ? messageText : "";
  KAVF_TRACE("Olap Error Message: ", number, " = ", text);
  // Each error message replaces the context, so the last one received is the one kept.
  KAVFMessage::setContext(text, number);
  return 1;
}
