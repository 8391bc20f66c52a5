// values_fixture.cpp: the shared helpers of the values tests.
#include "tests/engine/data/values/values_fixture.h"

#include "common/threads/thread_support.h"
#include "engine/data/values/text_bytes.h"

namespace Kolvane::test {

// Turns values and status codes into short strings that tests can compare, keeps posted codes in a
// list per thread, and builds an engine context that is current on the thread for as long as the
// scene lives. A code without a short name comes out as its decimal number.
std::string text_of(const Value& v) {
    const TextBytes text = CONV_text_bytes(v.desc);
    return {reinterpret_cast<const char*>(text.data), text.length};
}

std::string code_name(QEL_STATUS code) {
    switch (code) {
    case qel_arith_except:
        return "arith";
    case qel_convert_error:
        return "convert";
    case qel_badblk:
        return "badblk";
    case qel_wish_list:
        return "wish";
    case qel_blobnotsup:
        return "blobnotsup";
    case qel_datnotsup:
        return "datnotsup";
    case qel_date_range_exceeded:
        return "range";
    case qel_expression_eval_err:
        return "eval";
    case qel_transliteration_failed:
        return "translit";
    case qel_bug_check:
        return "bugcheck";
    default:
        return std::to_string(code);
    }
}

std::vector<QEL_STATUS>& Recorder::codes() {
    // The list lasts as long as its thread and only grows here, so codes from an earlier
    // conversion stay in front unless the caller clears it.
    thread_local std::vector<QEL_STATUS> recorded;
    return recorded;
}

void Recorder::post(QEL_STATUS code, std::initializer_list<QEL_STATUS>) { codes().push_back(code); }

EngineScene::EngineScene(uint16_t attachment_charset, uint32_t request_flags, int64_t start_time) {
    attachment_.database = &database_;
    attachment_.charset = attachment_charset;
    request_.flags = request_flags;
    request_.start_time = start_time;
    context_.database = &database_;
    context_.attachment = &attachment_;
    context_.request = &request_;
    context_.status_vector = status_;
    for (InUseList& list : context_.in_use)
        INUSE_reset(&list);
    THR_push_context(&context_);
    context_.kind = THREAD_CONTEXT_ENGINE;
}

// The pop names no context, so scenes on one thread must end in the reverse order of their making.
EngineScene::~EngineScene() { THR_pop_context(); }

}  // namespace Kolvane::test
