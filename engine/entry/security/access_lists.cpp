// access_lists.cpp: reading an access control list against the attached
// user, and the mask of a named security class.
#include "engine/entry/security/access_lists.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/entry/context/entry_utilities.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr uint16_t kRoleMemberUserType = 8;
constexpr uint16_t kRoleMemberObjectType = 13;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The user's text against a component: a-z case-blind, trailing blanks of
// the user's text ignored; an absent (empty) text never matches.
bool same_name(std::string_view value, std::string_view user_text) {
    user_text = ENG_trim_blanks(user_text);
    if (user_text.empty() || value.size() != user_text.size())
        return false;
    for (size_t i = 0; i < value.size(); ++i)
        if (upper(value[i]) != upper(user_text[i]))
            return false;
    return true;
}

// An exact name (trailing blanks of both ignored); an empty given name is
// none and matches nothing.
bool same_object(std::string_view value, std::string_view given) {
    given = ENG_trim_blanks(given);
    return !given.empty() && ENG_trim_blanks(value) == given;
}

// A component value of plain decimal digits that fits in 32 bits; false
// for anything else, which then matches nobody.
bool decimal_value(std::string_view value, int32_t* result) {
    if (value.empty())
        return false;
    int64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
        if (number > INT32_MAX)
            return false;
    }
    *result = static_cast<int32_t>(number);
    return true;
}

// A node number: accumulated in base 10 with a-f (either case) as the
// digit values 10 to 15; another character or an overflow gives false.
bool node_value(std::string_view value, int32_t* result) {
    if (value.empty())
        return false;
    int64_t number = 0;
    for (char c : value) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        number = number * 10 + digit;
        if (number > INT32_MAX)
            return false;
    }
    *result = static_cast<int32_t>(number);
    return true;
}

enum class ComponentMatch { yes, no, unreadable };

ComponentMatch match_component(uint8_t kind, std::string_view value, const AclSubject& subject) {
    const UserIdentity& user = *subject.user;
    int32_t number = 0;
    auto answer = [](bool matched) { return matched ? ComponentMatch::yes : ComponentMatch::no; };
    switch (static_cast<AclKind>(kind)) {
    case AclKind::group:
        // A group given by name would need the host's group names, which
        // this platform does not resolve: such an entry matches nobody.
        return answer(decimal_value(value, &number) && number == user.group_id);
    case AclKind::user:
        return answer(decimal_value(value, &number) && number == user.user_id);
    case AclKind::person:
        return answer(same_name(value, user.name));
    case AclKind::project:
    case AclKind::organization:
        return ComponentMatch::no;  // the identity carries no operating-system texts
    case AclKind::node:
        return answer(node_value(value, &number) && number == user.node);
    case AclKind::view:
        return answer(same_object(value, subject.view_name));
    case AclKind::views:
        return ComponentMatch::no;
    case AclKind::trigger:
        return answer(same_object(value, subject.trigger_name));
    case AclKind::procedure:
        return answer(same_object(value, subject.procedure_name));
    case AclKind::role:
        return answer(same_object(value, user.role) && subject.role_member &&
                      subject.role_member(subject.cookie, ENG_trim_blanks(value)));
    }
    return ComponentMatch::unreadable;
}

// Reads the identification at *position (just past its clause byte) up
// to and past its ending kind 0.
ComponentMatch match_identification(std::span<const uint8_t> acl, size_t* position, const AclSubject& subject) {
    bool all = true;
    for (;;) {
        if (*position >= acl.size())
            return ComponentMatch::unreadable;
        const uint8_t kind = acl[(*position)++];
        if (kind == 0)
            return all ? ComponentMatch::yes : ComponentMatch::no;
        if (*position >= acl.size())
            return ComponentMatch::unreadable;
        const size_t length = acl[(*position)++];
        if (length > acl.size() - *position)
            return ComponentMatch::unreadable;
        const std::string_view value(reinterpret_cast<const char*>(acl.data() + *position), length);
        *position += length;
        // Every component is read, also after one that failed, so that an
        // unreadable one anywhere is seen.
        if (all || kind < 1 || kind > static_cast<uint8_t>(AclKind::role)) {
            const ComponentMatch match = match_component(kind, value, subject);
            if (match == ComponentMatch::unreadable)
                return match;
            all = all && match == ComponentMatch::yes;
        }
    }
}

}  // namespace

uint16_t SECCL_privilege_bits(uint8_t code) {
    switch (code) {
    case 1:
        return kPrivControl;
    case 2:
        return kPrivGrant;
    case 3:
        return kPrivDelete;
    case 4:
        return kPrivRead | kPrivReferences;
    case 5:
        return kPrivWrite | kPrivInsert | kPrivEraseWrite | kPrivUpdate;
    case 6:
        return kPrivProtect;
    case 7:
        return kPrivInsert;
    case 8:
        return kPrivEraseWrite;
    case 9:
        return kPrivUpdate;
    case 10:
        return kPrivReferences;
    case 11:
        return kPrivExecute;
    default:
        return 0;
    }
}

uint16_t SECCL_match_acl_bytes(std::span<const uint8_t> acl, const AclSubject& subject) {
    if (acl.empty() || acl[0] != kAclVersion || !subject.user)
        return kClassUnreadable;
    if (subject.user->flags & USR_sysdba)
        return kPrivSysdba;
    uint16_t bits = 0;
    bool granted = false;
    size_t position = 1;
    for (;;) {
        if (position >= acl.size())
            return kClassUnreadable;
        switch (acl[position++]) {
        case kAclEnd:
            return bits;
        case kAclIdentification: {
            const ComponentMatch match = match_identification(acl, &position, subject);
            if (match == ComponentMatch::unreadable)
                return kClassUnreadable;
            granted = match == ComponentMatch::yes;
            break;
        }
        case kAclPrivileges:
            for (;;) {
                if (position >= acl.size())
                    return kClassUnreadable;
                const uint8_t code = acl[position++];
                if (code == 0)
                    break;
                const uint16_t code_bits = SECCL_privilege_bits(code);
                if (!code_bits)
                    return kClassUnreadable;
                if (granted)
                    bits |= code_bits;
            }
            granted = false;
            break;
        default:
            return kClassUnreadable;
        }
    }
}

const UserIdentity* SECCL_current_user(EngineContext* context, UserIdentity* scratch) {
    return SECCL_attachment_user(context ? context->attachment : nullptr, scratch);
}

const UserIdentity* SECCL_attachment_user(const AttachmentRecord* attachment, UserIdentity* scratch) {
    if (!attachment)
        return scratch;
    if (attachment->user_identity)
        return attachment->user_identity;
    *scratch = UserIdentity{};
    if (attachment->user_name) {
        const std::string_view name = attachment->user_name->view();
        const size_t length = name.size() < kUserNameBytes - 1 ? name.size() : kUserNameBytes - 1;
        for (size_t i = 0; i < length; ++i)
            scratch->name[i] = upper(name[i]);
    }
    std::strcpy(scratch->role, "NONE");
    scratch->flags = attachment->user_flags;
    if (std::strcmp(scratch->name, "SYSDBA") == 0)
        scratch->flags |= USR_sysdba;
    return scratch;
}

namespace {

// The context's user holds the role.
bool role_member(void* cookie, std::string_view role) {
    auto* context = static_cast<EngineContext*>(cookie);
    UserIdentity scratch;
    return SECCL_holds_role(context, role, SECCL_current_user(context, &scratch)->name);
}

}  // namespace

uint16_t SECCL_match_acl(EngineContext* context, std::span<const uint8_t> acl, const RelationBlock* view,
                         const char* trigger_name, const char* procedure_name) {
    UserIdentity scratch;
    UserIdentity user = *SECCL_current_user(context, &scratch);
    // A view defined through SQL reaches its tables with its owner's rights.
    if (view && (view->flags & REL_flag_bit0) && view->owner_name) {
        std::memset(user.name, 0, sizeof(user.name));
        std::strncpy(user.name, view->owner_name, sizeof(user.name) - 1);
    }
    AclSubject subject;
    subject.user = &user;
    if (view && view->name)
        subject.view_name = std::string_view(view->name, view->name_length);
    subject.trigger_name = trigger_name ? trigger_name : "";
    subject.procedure_name = procedure_name ? procedure_name : "";
    subject.role_member = &role_member;
    subject.cookie = context;
    return SECCL_match_acl_bytes(acl, subject);
}

std::vector<std::vector<uint8_t>> SECCL_read_class_lists(EngineContext* context, std::string_view class_name,
                                                         bool* exists) {
    *exists = false;
    std::vector<BlobId> ids;
    {
        InternalQuery query(context, InternalRequest::security_class);
        query.set_text(0, class_name);
        while (query.next()) {
            *exists = true;
            if (!query.null(0))
                ids.push_back(query.blob(0));
        }
    }
    // The lists are read after the query has ended: reading a blob runs
    // no request, but keeping the two apart leaves the query's request idle
    // for a role look-up the evaluation may make.
    std::vector<std::vector<uint8_t>> lists;
    for (const BlobId& id : ids) {
        std::vector<uint8_t> acl = META_read_blob(context, id);
        if (!acl.empty())
            lists.push_back(std::move(acl));
    }
    return lists;
}

uint16_t SECCL_evaluate_class(EngineContext* context, std::string_view class_name, const RelationBlock* view,
                              const char* trigger_name, const char* procedure_name) {
    bool exists = false;
    const std::vector<std::vector<uint8_t>> lists = SECCL_read_class_lists(context, class_name, &exists);
    uint16_t mask = exists ? kClassExists : 0;
    for (const std::vector<uint8_t>& acl : lists)
        mask |= SECCL_match_acl(context, acl, view, trigger_name, procedure_name);
    return mask;
}

bool SECCL_holds_role(EngineContext* context, std::string_view role, std::string_view user) {
    for (std::string_view grantee : {user, std::string_view("PUBLIC")}) {
        if (grantee.empty())
            continue;
        InternalQuery query(context, InternalRequest::role_member);
        query.set_text(0, role);
        query.set_text(1, grantee);
        query.set_number(2, kRoleMemberUserType);
        query.set_number(3, kRoleMemberObjectType);
        query.set_text(4, "M");
        bool found = false;
        while (query.next())
            found = true;
        if (found)
            return true;
    }
    return false;
}

}  // namespace Kolvane
