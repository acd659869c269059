// The C API: report scripts and their output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api_registry.h"
#include "olap_api.h"
#include "servers_config.h"

using namespace varsift::server;
using namespace varsift::server::api;

extern "C" {

EssStatus EssReport(EssContext context, int output, int lock, const char* script) {
  return WithContext(context, [&](Context& ctx) {
    // A one-shot report cancels any report being assembled with EssBeginReport, even when it then
    // fails on its arguments.
    ctx.building_report = false;
    ctx.script.clear();
    if (!script) return Error(ESS_STS_BAD_ARGUMENT, "EssReport needs a script");
    if (lock) return Error(ESS_STS_UNSUPPORTED, "reports that lock cells are not supported");
    return RunReport(ctx, script, output != 0);
  });
}

EssStatus EssBeginReport(EssContext context, int output, int lock) {
  return WithContext(context, [&](Context& ctx) {
    if (lock) return Error(ESS_STS_UNSUPPORTED, "reports that lock cells are not supported");
    // Output of an earlier report is dropped now, so EssGetString returns nothing until
    // EssEndReport runs.
    ctx.output.reset();
    ctx.building_report = true;
    ctx.report_output = output != 0;
    ctx.script.clear();
    return Status::Ok();
  });
}

EssStatus EssSendString(EssContext context, const char* text) {
  return WithContext(context, [&](Context& ctx) {
    if (!ctx.building_report)
      return Error(ESS_STS_REPORT_STATE, "EssSendString without EssBeginReport");
    if (!text) return Error(ESS_STS_BAD_ARGUMENT, "EssSendString needs a text");
    size_t n = std::strlen(text);
    // Crossing the limit cancels the whole build, so later EssSendString calls fail until
    // EssBeginReport starts again.
    if (ctx.script.size() + n > kMaxScript) {
      ctx.building_report = false;
      ctx.script.clear();
      return Error(ESS_STS_BAD_ARGUMENT, "the report script is longer than 16 MiB");
    }
    ctx.script.append(text, n);
    return Status::Ok();
  });
}

EssStatus EssEndReport(EssContext context) {
  return WithContext(context, [&](Context& ctx) {
    if (!ctx.building_report)
      return Error(ESS_STS_REPORT_STATE, "EssEndReport without EssBeginReport");
    ctx.building_report = false;
    // The script is moved out and the build flag cleared before running, so a failed run still
    // leaves the context ready for a new report.
    std::string script = std::move(ctx.script);
    ctx.script.clear();
    return RunReport(ctx, script, ctx.report_output);
  });
}

EssStatus EssGetString(EssContext context, char** piece) {
  if (piece) *piece = nullptr;
  return WithContext(context, [&](Context& ctx) {
    if (!piece) return Error(ESS_STS_BAD_ARGUMENT, "EssGetString needs a result pointer");
    // With no output pending, success and a null piece tell the caller that the report is
    // finished.
    if (!ctx.output) return Status::Ok();
    std::string text;
    Status s = ctx.output->NextPiece(kPieceSize, &text);
    // An error or an empty piece ends the output; the next call then also returns null.
    if (!s.ok() || text.empty()) {
      ctx.output.reset();
      return s;
    }
    char* r = static_cast<char*>(std::malloc(text.size() + 1));
    if (!r) return Error(ESS_STS_NO_MEMORY, "out of memory");
    std::memcpy(r, text.data(), text.size() + 1);
    *piece = r;
    return Status::Ok();
  });
}

}  // extern "C"
