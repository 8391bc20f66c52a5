// security_users.cpp: one request per user command over USERS, run with
// the transact entry in a transaction of its own.

#include "engine/entry/ddl/security_users.h"

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/security/security_database.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

using Bytes = BlrBytes;

// Widths of the USERS columns (bytes).
constexpr size_t kNameWidth = 128;
constexpr size_t kPersonNameWidth = 96;
// Character set of the texts of the message.
constexpr uint8_t kTextCharset = 3;
constexpr std::string_view kSysdba = "SYSDBA";

// The input message of a command (message 0: USER_NAME first, then the
// columns the command sets, texts before numbers), its BLR declaration and
// the assignments of its fields to the columns.  The message image holds
// the password's stored hash and is wiped when the request is done.
class UserMessage {
public:
    ~UserMessage() { MEM_wipe(image_.data(), image_.size()); }

    // false when the text does not fit the column.
    bool text(std::string_view column, std::string_view value, size_t width) {
        if (value.size() > width)
            return false;
        BLR_append(types_, {blr_cstring2, kTextCharset, 0});
        BLR_append_word(types_, width + 1);
        const size_t at = image_.size();
        image_.resize(at + width + 1, 0);
        std::memcpy(image_.data() + at, value.data(), value.size());
        columns_.push_back(column);
        return true;
    }
    void number(std::string_view column, int32_t value) {
        BLR_append(types_, {blr_long, 0});
        image_.resize((image_.size() + 3) / 4 * 4, 0);
        const size_t at = image_.size();
        image_.resize(at + sizeof value);
        std::memcpy(image_.data() + at, &value, sizeof value);
        columns_.push_back(column);
    }

    // blr_message 0 with the fields.
    void declare(Bytes& blr) const {
        BLR_append(blr, {blr_message, 0});
        BLR_append_word(blr, columns_.size());
        blr.insert(blr.end(), types_.begin(), types_.end());
    }
    // Field n to its column of context; from: which field is the first.
    void assign(Bytes& blr, uint8_t context, size_t from) const {
        for (size_t n = from; n < columns_.size(); ++n) {
            BLR_append(blr, {blr_assignment, blr_parameter, 0});
            BLR_append_word(blr, n);
            BLR_append(blr, {blr_field, context});
            BLR_append_name(blr, columns_[n]);
        }
    }
    const Bytes& image() const { return image_; }

private:
    Bytes types_;
    Bytes image_;
    std::vector<std::string_view> columns_;
};

// found (message 1) := the literal 1 or 0.
void set_found(Bytes& blr, uint8_t found) {
    BLR_append(blr, {blr_assignment, blr_literal, blr_long, 0, found, 0, 0, 0, blr_parameter, 1, 0, 0});
}

// The request of a command, for the transact entry (message 0 given,
// message 1 read after the run): found := 0; FOR USERS WITH USER_NAME =
// field 0: act on the row and found := 1; an add then stores USERS from
// the message when found is still 0.
Bytes command_blr(const SecurityUserChange& change, const UserMessage& message) {
    Bytes blr = {blr_version5, blr_begin};
    message.declare(blr);
    BLR_append(blr, {blr_message, 1, 1, 0, blr_long, 0});
    set_found(blr, 0);
    BLR_append(blr, {blr_for, blr_rse, 1, blr_relation});
    BLR_append_name(blr, "USERS");
    BLR_append(blr, {0, blr_boolean, blr_eql, blr_field, 0});
    BLR_append_name(blr, "USER_NAME");
    BLR_append(blr, {blr_parameter, 0, 0, 0, blr_end, blr_begin});
    if (change.command == SecurityUserCommand::modify) {
        BLR_append(blr, {blr_modify, 0, 1, blr_begin});
        message.assign(blr, 1, 1);
        blr.push_back(blr_end);
    } else if (change.command == SecurityUserCommand::remove) {
        BLR_append(blr, {blr_erase, 0});
    }
    set_found(blr, 1);
    blr.push_back(blr_end);
    if (change.command == SecurityUserCommand::add) {
        BLR_append(blr, {blr_if, blr_eql, blr_parameter, 1, 0, 0, blr_literal, blr_long, 0, 0, 0, 0, 0, blr_store,
                         blr_relation});
        BLR_append_name(blr, "USERS");
        BLR_append(blr, {2, blr_begin});
        message.assign(blr, 2, 0);
        BLR_append(blr, {blr_end, blr_end});
    }
    BLR_append(blr, {blr_end, blr_eoc});
    return blr;
}

// The stored hash of a clear password into hash.
bool stored_hash(const char* password, char* hash) {
    char once[kPasswordHashLength + 1] = {};
    auto wipe_once = make_scope_guard([&] { MEM_wipe(once, sizeof once); });
    return SECDB_hash_password(password, once) && SECDB_hash_password(once, hash);
}

// Fills the message with the change's values -> false when one does not
// fit or the password cannot be hashed.
bool fill_message(const SecurityUserChange& change, UserMessage& message) {
    if (!message.text("USER_NAME", change.user_name, kNameWidth))
        return false;
    if (change.command == SecurityUserCommand::remove)
        return true;
    if (change.password) {
        char hash[kPasswordHashLength + 1] = {};
        auto wipe_hash = make_scope_guard([&] { MEM_wipe(hash, sizeof hash); });
        if (!stored_hash(change.password, hash) || !message.text("PASSWD", hash, kPasswordHashLength))
            return false;
    }
    const struct {
        const char* column;
        const char* value;
        size_t width;
    } texts[] = {{"GROUP_NAME", change.group_name, kNameWidth},
                 {"FIRST_NAME", change.first_name, kPersonNameWidth},
                 {"MIDDLE_NAME", change.middle_name, kPersonNameWidth},
                 {"LAST_NAME", change.last_name, kPersonNameWidth}};
    for (const auto& text : texts) {
        if (text.value && !message.text(text.column, text.value, text.width))
            return false;
    }
    if (change.user_id_given)
        message.number("UID", change.user_id);
    if (change.group_id_given)
        message.number("GID", change.group_id);
    return true;
}

SecurityUserAnswer failure_of(SecurityUserCommand command) {
    switch (command) {
    case SecurityUserCommand::add:
        return SecurityUserAnswer::add_failed;
    case SecurityUserCommand::modify:
        return SecurityUserAnswer::modify_failed;
    case SecurityUserCommand::remove:
        return SecurityUserAnswer::delete_failed;
    }
    return SecurityUserAnswer::update_failed;
}

// Runs the command's request in transaction -> done, or the answer.
SecurityUserAnswer run_command(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction,
                               const SecurityUserChange& change, const UserMessage& message) {
    const Bytes blr = command_blr(change, message);
    int32_t found = 0;
    if (ENG_transact_request(status, attachment, transaction, static_cast<uint16_t>(blr.size()), blr.data(),
                             static_cast<uint16_t>(message.image().size()), message.image().data(), sizeof found,
                             reinterpret_cast<uint8_t*>(&found)))
        return failure_of(change.command);
    if (change.command == SecurityUserCommand::add && found) {
        STATUS_build(status, qel_dup_usrname_found);
        return SecurityUserAnswer::add_failed;
    }
    if (change.command != SecurityUserCommand::add && !found) {
        STATUS_build(status, qel_usrname_not_found);
        return SecurityUserAnswer::not_found;
    }
    return SecurityUserAnswer::done;
}

}  // namespace

SecurityUserAnswer ENG_change_security_user(QEL_STATUS* status, EngineHandle attachment,
                                            const SecurityUserChange& change) {
    STATUS_build(status, 0);
    const bool named = change.user_name && *change.user_name;
    if (!named || (change.command == SecurityUserCommand::add && (!change.password || !*change.password))) {
        STATUS_build(
            status, change.command == SecurityUserCommand::add && named ? qel_password_required : qel_usrname_required);
        return failure_of(change.command);
    }
    if (change.command == SecurityUserCommand::remove && std::string_view(change.user_name) == kSysdba) {
        STATUS_build(status, qel_error_deleting_sec_record);
        return SecurityUserAnswer::delete_failed;
    }
    UserMessage message;
    if (!fill_message(change, message)) {
        STATUS_build(status, qel_arith_except);
        return failure_of(change.command);
    }
    EngineHandle transaction = 0;
    auto rollback = make_scope_guard([&] {
        if (transaction) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            ENG_rollback_transaction(local, &transaction);
        }
    });
    if (ENG_start_transaction(status, &transaction, 1, &attachment, 0, nullptr))
        return SecurityUserAnswer::update_failed;
    const SecurityUserAnswer answer = run_command(status, attachment, transaction, change, message);
    if (answer != SecurityUserAnswer::done)
        return answer;
    if (ENG_commit_transaction(status, &transaction))
        return SecurityUserAnswer::update_failed;
    return SecurityUserAnswer::done;
}

}  // namespace Kolvane
