// access_list_writer.cpp: the entries of an access list, taking a grantee's
// entries back, the store of a list as a class's RDB$ACL and the refresh of
// a stored class in every attachment.
#include "engine/entry/security/access_list_writer.h"

#include <algorithm>
#include <string>

#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/security/access_lists.h"
#include "engine/entry/security/security_classes.h"
#include "engine/requests/catalogue/catalogue_stores.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

namespace {

// Builds access lists as byte strings, takes entries back out of them and puts finished lists into
// force. A list is started, given one entry for each grantee and finished with the every-user
// entry and the end byte; taking a grantee's privileges out works on the unfinished list and
// returns their bits, so that they can be written again with a changed mask. Storing cuts the list
// into blob segments under the system transaction, and the refresh then reads the stored class
// once and evaluates it for each attachment that has it cached. Malformed lists and grantees that
// cannot be written end in a bugcheck.
constexpr int kBadGranteeKind = 292;
constexpr int kBadAclVersion = 160;
constexpr int kBadAclEntry = 293;

// The identification kind the list uses for a grantee kind (0: none).
uint8_t kind_of_grantee(int16_t grantee_kind) {
    switch (grantee_kind) {
    case kGranteeView:
        return static_cast<uint8_t>(AclKind::view);
    case kGranteeTrigger:
        return static_cast<uint8_t>(AclKind::trigger);
    case kGranteeProcedure:
        return static_cast<uint8_t>(AclKind::procedure);
    case kGranteeUser:
        return static_cast<uint8_t>(AclKind::person);
    case kGranteeGroup:
        return static_cast<uint8_t>(AclKind::group);
    case kGranteeRole:
        return static_cast<uint8_t>(AclKind::role);
    default:
        return 0;
    }
}

// The single bit a code stands for when read back (a code the writer never
// writes is bugcheck 293).
uint16_t bit_of_code(uint8_t code) {
    // The table ends at the row whose bit is 0. SECCL_privilege_bits widens some codes (4 gives
    // read and references); here a code yields its own row's bit alone, so rewriting an entry from
    // the bits taken does not add privileges.
    for (const PrivilegeRow* row = SECCL_PRIVILEGES; row->bit; ++row)
        if (row->code == code)
            return row->bit;
    ERRS_raise_bugcheck(kBadAclEntry);
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

bool same_name(std::span<const uint8_t> value, std::string_view name) {
    if (value.size() != name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (upper(value[i]) != upper(static_cast<uint8_t>(name[i])))
            return false;
    return true;
}

// Bounds-checked read for the walkers: a list that breaks off inside an entry raises the bugcheck
// instead of being read past its end.
uint8_t at(const AclBuffer& acl, size_t position) {
    if (position >= acl.size())
        ERRS_raise_bugcheck(kBadAclEntry);
    return acl[position];
}

// Reads the identification after its clause byte at *position: whether it
// names exactly the grantee (an identification without a component names
// every user, not the grantee).
bool identification_names(const AclBuffer& acl, size_t* position, uint8_t kind, std::string_view name) {
    bool matches = true;
    bool any = false;
    for (;;) {
        const uint8_t component = at(acl, (*position)++);
        // This 0 is the byte SECCL_put_privileges writes first. A mismatch does not end the loop
        // early, because *position must stand behind the whole identification for the caller to go
        // on.
        if (component == 0)
            return matches && any;
        if (component > static_cast<uint8_t>(AclKind::role))
            ERRS_raise_bugcheck(kBadAclEntry);
        const size_t length = at(acl, (*position)++);
        if (*position + length > acl.size())
            ERRS_raise_bugcheck(kBadAclEntry);
        any = true;
        // Every component has to match, so an entry that combines the grantee with another kind or
        // name is not taken as the grantee's own.
        if (component != kind || !same_name(std::span(acl).subspan(*position, length), name))
            matches = false;
        *position += length;
    }
}

// The privilege codes after their clause byte at *position -> their bits.
uint16_t read_privileges(const AclBuffer& acl, size_t* position) {
    uint16_t bits = 0;
    for (uint8_t code; (code = at(acl, (*position)++)) != 0;)
        bits |= bit_of_code(code);
    return bits;
}

const CatalogueQuerySpec& class_rows_spec() {
    static const CatalogueQuerySpec spec{
        {"RDB$SECURITY_CLASSES"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$SECURITY_CLASS"}}, {}, true,
        {{0, "RDB$ACL"}}};
    return spec;
}

// acl as segments of at most kAclSegmentBytes.
std::vector<std::vector<uint8_t>> segments_of(std::span<const uint8_t> acl) {
    std::vector<std::vector<uint8_t>> segments;
    // A list of 70,000 bytes gives segments of 65,535 and 4,465 bytes; an empty one gives none.
    // The limit also keeps each size within the uint16_t that new_acl_blob passes on.
    for (size_t offset = 0; offset < acl.size(); offset += kAclSegmentBytes) {
        const size_t length = std::min(kAclSegmentBytes, acl.size() - offset);
        segments.emplace_back(acl.begin() + static_cast<std::ptrdiff_t>(offset),
                              acl.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    return segments;
}

// A new blob of the system transaction holding the segments.
BlobId new_acl_blob(EngineContext* context, const std::vector<std::vector<uint8_t>>& segments) {
    BlobId id;
    BlobHandle* blob = BLOB_create(context, context->database->system_transaction, &id);
    for (const std::vector<uint8_t>& segment : segments)
        BLOB_put_segment(context, blob, segment.data(), static_cast<uint16_t>(segment.size()));
    BLOB_close(context, blob);
    return id;
}

SecurityClass* cached_class(AttachmentRecord* attachment, std::string_view name) {
    for (SecurityClass* entry = attachment->security_classes; entry; entry = entry->next)
        if (name == entry->name)
            return entry;
    return nullptr;
}

// Carries the calling context, which runs the role query, together with the user of the attachment
// being evaluated, who need not be the context's own user.
struct RoleCookie {
    EngineContext* context;
    const UserIdentity* user;
};

bool attachment_holds_role(void* cookie, std::string_view role) {
    const auto* holder = static_cast<const RoleCookie*>(cookie);
    return SECCL_holds_role(holder->context, role, holder->user->name);
}

}  // namespace

void SECCL_start_acl(AclBuffer& acl) {
    acl.clear();
    acl.push_back(kAclVersion);
}

// Expects an open identification: the first byte written closes it. A mask of 0 still produces a
// complete clause, with no codes in it.
void SECCL_put_privileges(AclBuffer& acl, uint16_t mask) {
    acl.push_back(kAclEnd);
    acl.push_back(kAclPrivileges);
    for (const PrivilegeRow* row = SECCL_PRIVILEGES; row->bit; ++row)
        if (row->bit & mask)
            acl.push_back(row->code);
    acl.push_back(kAclEnd);
}

void SECCL_put_identity(AclBuffer& acl, std::string_view name, int16_t grantee_kind, uint16_t mask) {
    name = ENG_trim_blanks(name);
    const uint8_t kind = kind_of_grantee(grantee_kind);
    // The length is stored in one byte, so 255 is the longest name that can be written. The check
    // stands before the first push, leaving acl unchanged when it fails.
    if (!kind || name.size() > 255)
        ERRS_raise_bugcheck(kBadGranteeKind);
    acl.push_back(kAclIdentification);
    acl.push_back(kind);
    acl.push_back(static_cast<uint8_t>(name.size()));
    acl.insert(acl.end(), name.begin(), name.end());
    SECCL_put_privileges(acl, mask);
}

void SECCL_finish_acl(AclBuffer& acl, uint16_t mask) {
    if (mask) {
        // An identification without components matches everyone, since match_identification starts
        // from true and finds nothing to refute it.
        acl.push_back(kAclIdentification);
        SECCL_put_privileges(acl, mask);
    }
    acl.push_back(kAclEnd);
}

uint16_t SECCL_take_privileges(AclBuffer& acl, std::string_view name, int16_t grantee_kind) {
    name = ENG_trim_blanks(name);
    // An unknown grantee kind gives 0 here without a bugcheck; no component can equal 0, so
    // nothing is taken out.
    const uint8_t kind = kind_of_grantee(grantee_kind);
    if (acl.empty() || acl[0] != kAclVersion)
        ERRS_raise_bugcheck(kBadAclVersion);
    uint16_t taken = 0;
    size_t position = 1;
    while (position < acl.size()) {
        const size_t entry = position;
        const uint8_t clause = acl[position++];
        if (clause == kAclEnd)
            break;
        if (clause != kAclIdentification)
            ERRS_raise_bugcheck(kBadAclEntry);
        const bool matches = identification_names(acl, &position, kind, name);
        uint16_t bits = 0;
        // An identification may stand without a privilege clause; it then counts as an entry with
        // no bits.
        if (position < acl.size() && acl[position] == kAclPrivileges) {
            ++position;
            bits = read_privileges(acl, &position);
        }
        if (!matches)
            continue;
        taken |= bits;
        // Cuts from the identification's clause byte through the 0 that ends the codes. The
        // following entry slides down to the start of the gap, so the walk resumes there: for BOB
        // with one code as the first entry, bytes 1 to 10 go and position returns from 11 to 1.
        acl.erase(acl.begin() + static_cast<std::ptrdiff_t>(entry),
                  acl.begin() + static_cast<std::ptrdiff_t>(position));
        position = entry;
    }
    return taken;
}

void SECCL_store_acl(EngineContext* context, std::string_view class_name, std::span<const uint8_t> acl) {
    class_name = ENG_trim_blanks(class_name);
    const std::vector<std::vector<uint8_t>> segments = segments_of(acl);
    static const std::vector<uint8_t> blr = META_build_query_blr(class_rows_spec());
    bool found = false;
    {
        InternalQuery query(context, RequestCacheKind::internal, InternalQuery::kUncachedSlot, blr, nullptr);
        query.set_text(0, class_name);
        while (query.next()) {
            found = true;
            // A blob is created inside the loop, so several rows of the same name each get their
            // own instead of sharing one id.
            const CatalogueValue values[] = {new_acl_blob(context, segments)};
            META_answer_row_values(query, values);
        }
    }
    if (found)
        return;
    // Reached only when the loop met no row, so a class is not stored a second time beside an
    // existing one.
    CatalogueStore store(context, context->database->system_transaction, "RDB$SECURITY_CLASSES",
                         {"RDB$SECURITY_CLASS", "RDB$ACL"});
    store.set_text(0, class_name);
    store.set_blob(1, segments);
    store.store();
}

void SECCL_refresh_class_everywhere(EngineContext* context, std::string_view class_name) {
    class_name = ENG_trim_blanks(class_name);
    bool exists = false;
    const std::vector<std::vector<uint8_t>> lists = SECCL_read_class_lists(context, class_name, &exists);
    for (AttachmentRecord* attachment = context->database->attachments; attachment;) {
        AttachmentRecord* next = attachment->next;
        if (SecurityClass* entry = cached_class(attachment, class_name)) {
            UserIdentity scratch;
            // Uses the identity of the attachment being refreshed, not the caller's. It may point
            // into scratch, which therefore has to live until the lists are matched.
            const RoleCookie cookie{context, SECCL_attachment_user(attachment, &scratch)};
            AclSubject subject;
            subject.user = cookie.user;
            subject.role_member = &attachment_holds_role;
            subject.cookie = const_cast<RoleCookie*>(&cookie);
            // Bits from several lists of the class are united. A class with a row but no list
            // keeps kClassExists alone, which tells it from a missing class with mask 0.
            uint16_t mask = exists ? kClassExists : 0;
            for (const std::vector<uint8_t>& acl : lists)
                mask |= SECCL_match_acl_bytes(acl, subject);
            entry->missing = !exists;
            entry->mask = exists ? mask : 0;
            // Comes last because entry must not be used once it is forgotten. The entry that
            // database_class points to is kept, or that pointer would be left without its class.
            if (!exists && attachment->database_class != entry)
                SECCL_forget_class(attachment, entry);
        }
        attachment = next;
    }
    // The context's attachment may be one the database does not list (an
    // attachment being made); its own entry is brought up to date as well.
    AttachmentRecord* own = context->attachment;
    bool listed = false;
    for (AttachmentRecord* attachment = context->database->attachments; attachment; attachment = attachment->next)
        listed = listed || attachment == own;
    if (own && !listed)
        SECCL_refresh_class(context, class_name);
}

}  // namespace Kolvane
