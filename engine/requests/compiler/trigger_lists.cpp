// trigger_lists.cpp: binding triggers into a relation's lists, freeing the
// lists, and the installed compile and message services.
#include "engine/requests/compiler/trigger_lists.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Each pointer is loaded once into a local before it is tested and called, so an uninstall on
// another thread cannot make it null between the two steps.
std::atomic<decltype(TriggerServices::compile)> g_compile{nullptr};
std::atomic<decltype(TriggerServices::message)> g_message{nullptr};

CountedString* counted_copy(BlockPool* pool, std::string_view text) {
    void* memory = pool->allocate(CountedString::bytes_for(text.size()), kTriggerEntriesType);
    return CountedString::place(memory, text);
}

// Capacity goes 0, 4, 8, 16 and so on. The entries move to new memory, so a TriggerEntry pointer
// obtained before an insert may be stale after it.
void grow(TriggerList* list) {
    const uint32_t capacity = std::max<uint32_t>(4, list->capacity * 2);
    void* memory = list->pool->allocate(sizeof(TriggerEntry) * capacity, kTriggerEntriesType);
    auto* entries = static_cast<TriggerEntry*>(memory);
    for (uint32_t i = 0; i < capacity; ++i)
        new (&entries[i]) TriggerEntry();
    std::copy(list->entries, list->entries + list->count, entries);
    BlockPool::release(list->entries);
    list->entries = entries;
    list->capacity = capacity;
}

}  // namespace

// Fills the slot just past the counted entries and raises count last. If copying the BLR or the
// name throws, the list still shows only complete entries and the request remains the caller's to
// free.
TriggerEntry* META_insert_trigger(EngineContext* context, TriggerList** list, RelationBlock* relation,
                                  KEX_REQ* request, std::string_view blr, std::string_view name, uint8_t system_flag,
                                  uint16_t flags) {
    if (!*list) {
        BlockPool* pool = context->database->permanent_pool;
        *list = new (pool->allocate(sizeof(TriggerList), kTriggerListType)) TriggerList();
        (*list)->pool = pool;
    }
    TriggerList* triggers = *list;
    if (triggers->count == triggers->capacity)
        grow(triggers);
    TriggerEntry* entry = &triggers->entries[triggers->count];
    *entry = TriggerEntry();
    entry->request = request;
    // Null stands for "no BLR"; other routines here test it to tell whether a request can be
    // rebuilt.
    entry->blr = blr.empty() ? nullptr : counted_copy(triggers->pool, blr);
    entry->name = name.empty() ? nullptr : counted_copy(triggers->pool, name);
    entry->system = system_flag;
    entry->flags = flags;
    entry->relation = relation;
    ++triggers->count;
    return entry;
}

void META_free_triggers(EngineContext* context, TriggerList** list) {
    TriggerList* triggers = *list;
    if (!triggers)
        return;
    // All or nothing: one busy request among five keeps all five entries and leaves the caller's
    // pointer unchanged. The test runs over the whole list before anything is freed, so no list is
    // left half released.
    for (uint32_t i = 0; i < triggers->count; ++i)
        if (triggers->entries[i].request && CMP_request_busy(triggers->entries[i].request))
            return;
    *list = nullptr;
    for (uint32_t i = 0; i < triggers->count; ++i) {
        TriggerEntry& entry = triggers->entries[i];
        CMP_free_request(context, entry.request);
        BlockPool::release(entry.name);
        BlockPool::release(entry.blr);
    }
    BlockPool::release(triggers->entries);
    BlockPool::release(triggers);
}

// Drops idle requests but keeps their entries, names and BLR, so that META_trigger_request can
// have them compiled again on next use. Busy requests and entries without BLR are left alone, and
// a null list is accepted.
void META_release_trigger_requests(EngineContext* context, TriggerList* list) {
    for (uint32_t i = 0; list && i < list->count; ++i) {
        TriggerEntry& entry = list->entries[i];
        if (entry.request && entry.blr && !CMP_request_busy(entry.request)) {
            KEX_REQ* request = entry.request;
            // Detached before it is freed, so the entry never points at a freed request.
            entry.request = nullptr;
            CMP_free_request(context, request);
        }
    }
}

void META_install_trigger_services(const TriggerServices* services) {
    g_compile.store(services ? services->compile : nullptr);
    g_message.store(services ? services->message : nullptr);
}

// Compiles on demand. The service's result is taken from entry->request, so it must store the
// request there. An entry already marked compiling is not compiled a second time; it falls through
// to the error, as does one with no service installed.
KEX_REQ* META_trigger_request(EngineContext* context, TriggerEntry* entry) {
    if (!entry->request && !entry->compiling) {
        if (const auto compile = g_compile.load())
            compile(context, entry);
    }
    if (!entry->request) {
        const std::string text = "trigger \"" + std::string(entry->name ? entry->name->view() : std::string_view{}) +
                                 "\" has no compiled request";
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(text.c_str())});
    }
    return entry->request;
}

// Name and number must both match a compiled-in message; otherwise the installed service decides.
// Without a service the result is false and text is not touched.
bool META_trigger_message(EngineContext* context, std::string_view trigger, int number, std::string* text) {
    // A system trigger's messages are compiled in, so that they hold before
    // the catalogue has its RDB$TRIGGER_MESSAGES rows.
    for (const SystemTriggerMessage& entry : SYSMETA_trigger_messages())
        if (trigger == entry.trigger && number == entry.number) {
            *text = entry.text;
            return true;
        }
    const auto message = g_message.load();
    return message && message(context, trigger, number, text);
}

}  // namespace Kolvane
