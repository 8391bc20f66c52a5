// define_objects_fixture.h: the DDL fixture with readers of single catalogue
// values of any length (texts past select()'s 64 bytes, blob contents), and
// a run of one verb routine outside DYN_ddl.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/ddl/ddl_executor.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {

class DefineObjectsTest : public DdlTest {
protected:
    // The committed text of field in the rows of relation whose key_field
    // equals key, in the order the rows come; nullopt for null.
    std::vector<std::optional<std::string>> texts(std::string_view relation, std::string_view key_field,
                                                  std::string_view key, std::string_view field) {
        std::vector<std::optional<std::string>> values;
        read(relation, key_field, key, field, [&](InternalQuery& query) {
            values.push_back(query.null(0) ? std::nullopt : std::optional<std::string>(query.text(0)));
        });
        return values;
    }

    // The contents of the blob in field of the one row whose key_field
    // equals key (empty when null or when there is no such row).
    std::vector<uint8_t> blob(std::string_view relation, std::string_view key_field, std::string_view key,
                              std::string_view field) {
        std::vector<uint8_t> bytes;
        read(relation, key_field, key, field,
             [&](InternalQuery& query) { bytes = META_read_blob(context(), query.blob(0)); });
        return bytes;
    }

    // Runs routine with a verb context over the verb bytes of dyn (its
    // version byte dropped) in a new transaction, committed on success
    // (unless commit is false) and rolled back otherwise -> 0 or the
    // primary code, the vector kept.
    QEL_STATUS run_verb(const Dyn& dyn, const std::function<void(const DdlVerbContext&)>& routine, bool commit = true) {
        const std::vector<uint8_t> bytes(dyn.body().begin() + 1, dyn.body().end());
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = error_of([&] {
            DynCursor cursor{bytes.data(), bytes.data() + bytes.size()};
            DdlVerbContext verb;
            verb.context = context();
            verb.transaction = transaction;
            verb.cursor = &cursor;
            routine(verb);
        });
        const std::vector<QEL_STATUS> failure(status(), status() + QEL_STATUS_LENGTH);
        const QEL_STATUS ended = error_of([&] {
            if (code || !commit)
                TRN_rollback(context(), transaction, false);
            else
                TRN_commit(context(), transaction, false);
        });
        if (code)
            std::copy(failure.begin(), failure.end(), status());
        return code ? code : ended;
    }

private:
    void read(std::string_view relation, std::string_view key_field, std::string_view key, std::string_view field,
              const std::function<void(InternalQuery&)>& take) {
        const std::string relation_name(relation), key_name(key_field), field_name(field);
        const std::vector<uint8_t> blr = META_build_query_blr(
            CatalogueQuerySpec{{relation_name.c_str()}, {{0, key_name.c_str()}}, {}, {{0, field_name.c_str()}}});
        InternalQuery query(context(), RequestCacheKind::ddl, InternalQuery::kUncachedSlot, blr, nullptr);
        query.set_text(0, key);
        while (query.next())
            take(query);
    }
};

}  // namespace Kolvane::test
