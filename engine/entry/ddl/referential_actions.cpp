// referential_actions.cpp: writes the BLR body of a foreign key's action
// trigger from the key's column pairs.

#include "engine/entry/ddl/referential_actions.h"

#include "include/qvapi.h"

namespace Kolvane {

namespace {

constexpr uint8_t kOldContext = 0;
constexpr uint8_t kNewContext = 1;
constexpr uint8_t kReferencingContext = 2;
// The changed referencing row: modify opens its new record as a context of
// its own, since the parser refuses a context that is still in use.
constexpr uint8_t kChangedContext = 3;

class BlrWriter {
public:
    void byte(uint8_t value) { bytes_.push_back(value); }
    void bytes(const std::vector<uint8_t>& values) { bytes_.insert(bytes_.end(), values.begin(), values.end()); }
    void name(std::string_view text) {
        byte(static_cast<uint8_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void field(uint8_t context, std::string_view column) {
        byte(blr_field);
        byte(context);
        name(column);
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// F1 = R1 and (F2 = R2 and ...): the referencing rows of the old key.
void write_key_match(BlrWriter& out, const ReferentialKey& key, size_t from) {
    if (from + 1 < key.foreign_columns.size())
        out.byte(blr_and);
    out.byte(blr_eql);
    out.field(kReferencingContext, key.foreign_columns[from]);
    out.field(kOldContext, key.referenced_columns[from]);
    if (from + 1 < key.foreign_columns.size())
        write_key_match(out, key, from + 1);
}

// R1 changed or (R2 changed or ...): the update touched the key.
void write_key_changed(BlrWriter& out, const ReferentialKey& key, size_t from) {
    if (from + 1 < key.referenced_columns.size())
        out.byte(blr_or);
    out.byte(blr_neq);
    out.field(kOldContext, key.referenced_columns[from]);
    out.field(kNewContext, key.referenced_columns[from]);
    if (from + 1 < key.referenced_columns.size())
        write_key_changed(out, key, from + 1);
}

void write_selection(BlrWriter& out, const ReferentialKey& key) {
    out.byte(blr_for);
    out.byte(blr_rse);
    out.byte(1);
    out.byte(blr_relation);
    out.name(key.referencing_table);
    out.byte(kReferencingContext);
    out.byte(blr_boolean);
    write_key_match(out, key, 0);
    out.byte(blr_end);
}

// modify 2 3 begin, one assignment per foreign column, end.
void write_modify(BlrWriter& out, ReferentialEvent event, ReferentialAction action, const ReferentialKey& key) {
    out.byte(blr_modify);
    out.byte(kReferencingContext);
    out.byte(kChangedContext);
    out.byte(blr_begin);
    for (size_t i = 0; i < key.foreign_columns.size(); ++i) {
        out.byte(blr_assignment);
        if (action == ReferentialAction::cascade && event == ReferentialEvent::update)
            out.field(kNewContext, key.referenced_columns[i]);
        else if (action == ReferentialAction::set_default && i < key.defaults.size() && !key.defaults[i].empty())
            out.bytes(key.defaults[i]);
        else
            out.byte(blr_null);
        out.field(kChangedContext, key.foreign_columns[i]);
    }
    out.byte(blr_end);
}

}  // namespace

int32_t DYN_action_trigger_type(ReferentialEvent event) { return event == ReferentialEvent::update ? 4 : 6; }

std::vector<uint8_t> DYN_action_trigger_blr(ReferentialEvent event, ReferentialAction action,
                                            const ReferentialKey& key) {
    BlrWriter out;
    out.byte(blr_version5);
    if (event == ReferentialEvent::update) {
        out.byte(blr_if);
        write_key_changed(out, key, 0);
        out.byte(blr_begin);
        out.byte(blr_begin);
    }
    write_selection(out, key);
    if (event == ReferentialEvent::erase && action == ReferentialAction::cascade) {
        out.byte(blr_erase);
        out.byte(kReferencingContext);
    } else {
        write_modify(out, event, action, key);
    }
    if (event == ReferentialEvent::update) {
        out.byte(blr_end);
        out.byte(blr_end);
        out.byte(blr_end);  // the if without an else
    }
    out.byte(blr_eoc);
    return out.take();
}

}  // namespace Kolvane
