// system_trigger_blr.cpp: the system triggers' BLR, composed at compile time
// from small builders so that each trigger reads as the tree it is.
#include "engine/requests/metadata/system_trigger_blr.h"

#include <array>

#include "qvapi.h"

namespace Kolvane {

namespace {

// ---- builders: each returns the bytes of one construct ----

template <size_t N>
using Blr = std::array<uint8_t, N>;

template <typename... T>
constexpr Blr<sizeof...(T)> bytes(T... values) {
    return {static_cast<uint8_t>(values)...};
}

template <size_t... N>
constexpr Blr<(N + ... + 0)> cat(const Blr<N>&... parts) {
    Blr<(N + ... + 0)> out{};
    size_t at = 0;
    (
        [&] {
            for (uint8_t byte : parts)
                out[at++] = byte;
        }(),
        ...);
    return out;
}

// A counted name.
template <size_t N>
constexpr Blr<N> name(const char (&text)[N]) {
    static_assert(N - 1 <= 31, "names are at most 31 bytes");
    Blr<N> out{};
    out[0] = static_cast<uint8_t>(N - 1);
    for (size_t i = 0; i + 1 < N; ++i)
        out[i + 1] = static_cast<uint8_t>(text[i]);
    return out;
}

// Character set of the text literals: that of the catalogue's names.
constexpr uint8_t kLiteralCharset = 3;

// A text literal.
template <size_t N>
constexpr auto text(const char (&value)[N]) {
    Blr<N + 5> out{};
    out[0] = blr_literal;
    out[1] = blr_text2;
    out[2] = kLiteralCharset;
    out[3] = 0;
    out[4] = static_cast<uint8_t>(N - 1);
    out[5] = 0;
    for (size_t i = 0; i + 1 < N; ++i)
        out[i + 6] = static_cast<uint8_t>(value[i]);
    return out;
}

// An INTEGER literal.
constexpr Blr<7> number(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return bytes(blr_literal, blr_long, 0, v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF);
}

template <size_t N>
constexpr auto field(uint8_t context, const char (&field_name)[N]) {
    return cat(bytes(blr_field, context), name(field_name));
}

template <size_t... N>
constexpr auto trigger(const Blr<N>&... statements) {
    return cat(bytes(blr_version5, blr_begin), statements..., bytes(blr_end, blr_eoc));
}

template <size_t... N>
constexpr auto block(const Blr<N>&... statements) {
    return cat(bytes(blr_begin), statements..., bytes(blr_end));
}

template <size_t S, size_t T>
constexpr auto assign(const Blr<S>& source, const Blr<T>& target) {
    return cat(bytes(blr_assignment), source, target);
}

template <size_t N>
constexpr auto generator(const char (&generator_name)[N]) {
    return cat(bytes(blr_gen_id), name(generator_name), number(1));
}

// Statements.
constexpr Blr<2> kNothing = bytes(blr_begin, blr_end);

// Refuses the change with the trigger's message of that number.
constexpr Blr<2> fail(uint8_t message) { return bytes(blr_leave, message); }

// Raises a status code by its name (for a refusal without a message).
template <size_t N>
constexpr auto raise_code(const char (&code)[N]) {
    return cat(bytes(blr_abort, blr_vtd_code), name(code));
}

template <size_t C, size_t T>
constexpr auto when(const Blr<C>& condition, const Blr<T>& then) {
    return cat(bytes(blr_if), condition, then, bytes(blr_end));
}

template <size_t C, size_t T, size_t E>
constexpr auto when_else(const Blr<C>& condition, const Blr<T>& then, const Blr<E>& otherwise) {
    return cat(bytes(blr_if), condition, then, otherwise);
}

template <size_t S, size_t T>
constexpr auto for_each(const Blr<S>& selection, const Blr<T>& statement) {
    return cat(bytes(blr_for), selection, statement);
}

constexpr Blr<2> erase(uint8_t context) { return bytes(blr_erase, context); }

template <size_t T>
constexpr auto modify(uint8_t old_context, uint8_t new_context, const Blr<T>& statement) {
    return cat(bytes(blr_modify, old_context, new_context), statement);
}

// Values and conditions.
constexpr Blr<2> kCurrentUser = bytes(blr_upcase, blr_user_name);
constexpr Blr<1> kNull = bytes(blr_null);

template <size_t A, size_t B>
constexpr auto binary(uint8_t verb, const Blr<A>& a, const Blr<B>& b) {
    return cat(bytes(verb), a, b);
}
template <size_t A, size_t B>
constexpr auto eql(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_eql, a, b);
}
template <size_t A, size_t B>
constexpr auto neq(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_neq, a, b);
}
template <size_t A, size_t B>
constexpr auto gtr(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_gtr, a, b);
}
template <size_t A, size_t B>
constexpr auto starts(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_starting, a, b);
}
template <size_t A, size_t B>
constexpr auto concat(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_concatenate, a, b);
}
template <size_t A, size_t B>
constexpr auto both(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_and, a, b);
}
template <size_t A, size_t B, size_t C, size_t... N>
constexpr auto both(const Blr<A>& a, const Blr<B>& b, const Blr<C>& c, const Blr<N>&... more) {
    return both(a, both(b, c, more...));
}
template <size_t A, size_t B>
constexpr auto either(const Blr<A>& a, const Blr<B>& b) {
    return binary(blr_or, a, b);
}
template <size_t A, size_t B, size_t C, size_t... N>
constexpr auto either(const Blr<A>& a, const Blr<B>& b, const Blr<C>& c, const Blr<N>&... more) {
    return either(a, either(b, c, more...));
}
template <size_t A>
constexpr auto negate(const Blr<A>& a) {
    return cat(bytes(blr_not), a);
}
template <size_t A>
constexpr auto missing(const Blr<A>& a) {
    return cat(bytes(blr_missing), a);
}
template <size_t A>
constexpr auto present(const Blr<A>& a) {
    return negate(missing(a));
}
template <size_t A>
constexpr auto upper(const Blr<A>& a) {
    return cat(bytes(blr_upcase), a);
}
// The first 31 characters (a name's length) of a text.
template <size_t A>
constexpr auto name_part(const Blr<A>& a) {
    return cat(bytes(blr_substring), a, number(0), number(31));
}
// Whether a value differs from another, a null differing from a value.
template <size_t A, size_t B>
constexpr auto changed(const Blr<A>& a, const Blr<B>& b) {
    return either(neq(a, b), both(missing(a), present(b)), both(present(a), missing(b)));
}

// Record selections over one relation, or an inner join of two.
template <size_t R, size_t C>
constexpr auto rows(const char (&relation)[R], uint8_t context, const Blr<C>& condition) {
    return cat(bytes(blr_rse, 1, blr_relation), name(relation), bytes(context, blr_boolean), condition,
               bytes(blr_end));
}
template <size_t R, size_t S, size_t C>
constexpr auto rows(const char (&first)[R], uint8_t first_context, const char (&second)[S], uint8_t second_context,
                    const Blr<C>& condition) {
    return cat(bytes(blr_rse, 2, blr_relation), name(first), bytes(first_context, blr_relation), name(second),
               bytes(second_context, blr_boolean), condition, bytes(blr_end));
}
template <size_t S>
constexpr auto any(const Blr<S>& selection) {
    return cat(bytes(blr_any), selection);
}
template <size_t S>
constexpr auto none(const Blr<S>& selection) {
    return negate(any(selection));
}

constexpr auto kSysdba = eql(kCurrentUser, text("SYSDBA"));

// Constraint types.
template <size_t A>
constexpr auto primary_or_unique(const Blr<A>& type) {
    return either(eql(type, text("PRIMARY KEY")), eql(type, text("UNIQUE")));
}
template <size_t A>
constexpr auto key_constraint(const Blr<A>& type) {
    return either(eql(type, text("PRIMARY KEY")), eql(type, text("UNIQUE")), eql(type, text("FOREIGN KEY")));
}

// ---- the triggers ----

// RDB$USER_PRIVILEGES, pre-modify: privileges are never changed in place.
constexpr auto kTrigger1 = trigger(fail(0));

// RDB$TRIGGERS, pre-modify and pre-erase: system triggers stay as they are.
constexpr auto kTrigger2 = trigger(when(eql(field(0, "RDB$SYSTEM_FLAG"), number(1)), fail(0)));
constexpr auto kTrigger3 = kTrigger2;

// RDB$RELATIONS, pre-store: the owner defaults to the current user.
constexpr auto kTrigger4 =
    trigger(when(missing(field(1, "RDB$OWNER_NAME")), assign(kCurrentUser, field(1, "RDB$OWNER_NAME"))));

// RDB$RELATIONS, pre-modify: only the owner gives the relation away; a
// relation without an owner is nobody's to give.
constexpr auto kOwnerChangedByAnother =
    both(changed(field(0, "RDB$OWNER_NAME"), field(1, "RDB$OWNER_NAME")),
         negate(both(present(field(0, "RDB$OWNER_NAME")), eql(field(0, "RDB$OWNER_NAME"), kCurrentUser))));
constexpr auto kTrigger5 = trigger(when(kOwnerChangedByAnother, fail(0)));

// RDB$GENERATORS, pre-store: the new generator's id is the next value of
// the generator that numbers generators.
constexpr auto kTrigger6 = trigger(assign(generator("RDB$GENERATORS"), field(1, "RDB$GENERATOR_ID")));

// RDB$USER_PRIVILEGES, pre-erase: a field's grant class goes with the
// privilege that named the field.
constexpr auto kTrigger8 = trigger(for_each(
    rows("RDB$RELATION_FIELDS", 2,
         both(eql(field(2, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
              eql(field(2, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME")),
              starts(field(2, "RDB$SECURITY_CLASS"), text("SQL$GRANT")))),
    block(for_each(rows("RDB$SECURITY_CLASSES", 3,
                        eql(field(3, "RDB$SECURITY_CLASS"), field(2, "RDB$SECURITY_CLASS"))),
                   erase(3)),
          modify(2, 4, assign(kNull, field(4, "RDB$SECURITY_CLASS"))))));

// ---- RDB$TRIGGER_9, pre-store on RDB$USER_PRIVILEGES: a new grant ----
// Contexts: 1 the new privilege; 2 to 4 existence checks; 5 the relation
// granted on and 6 its modify; 7 to 11 a view's base relations; 12 and 13
// the field's class; 14 and 15 the procedure; 16 to 19 privileges looked
// for; 20 to 23 other objects holding the class a name would give.

// The grant names an object that exists (0), and a field of it (1).
constexpr auto kGrantObjectExists = block(
    when(eql(field(1, "RDB$OBJECT_TYPE"), number(0)),
         block(when(none(rows("RDB$RELATIONS", 2,
                              eql(field(2, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")))),
                    fail(0)),
               when(both(present(field(1, "RDB$FIELD_NAME")),
                         none(rows("RDB$RELATION_FIELDS", 3,
                                   both(eql(field(3, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")),
                                        eql(field(3, "RDB$FIELD_NAME"), field(1, "RDB$FIELD_NAME")))))),
                    fail(1)))),
    when(eql(field(1, "RDB$OBJECT_TYPE"), number(5)),
         when(none(rows("RDB$PROCEDURES", 4, eql(field(4, "RDB$PROCEDURE_NAME"), field(1, "RDB$RELATION_NAME")))),
              fail(0))));

// Names of users (user types 0, 3, 4 and 6 to 12) are kept in capitals;
// the grantor defaults to the current user.
constexpr auto kUserType = field(1, "RDB$USER_TYPE");
constexpr auto kGrantNames = block(
    when(either(eql(kUserType, number(0)), eql(kUserType, number(3)), eql(kUserType, number(4)),
                both(gtr(kUserType, number(5)), negate(gtr(kUserType, number(12))))),
         assign(upper(field(1, "RDB$USER")), field(1, "RDB$USER"))),
    when(missing(field(1, "RDB$GRANTOR")), assign(kCurrentUser, field(1, "RDB$GRANTOR"))));

// Whether a user holds the new privilege with grant option on an object,
// for the whole object or the field given.
template <size_t U, size_t R, size_t F>
constexpr auto holds_grant_option(uint8_t context, const Blr<U>& user, const Blr<R>& object, const Blr<F>& field_name,
                                  int object_type) {
    return any(rows("RDB$USER_PRIVILEGES", context,
                    both(eql(field(context, "RDB$RELATION_NAME"), object), eql(field(context, "RDB$USER"), user),
                         eql(field(context, "RDB$PRIVILEGE"), field(1, "RDB$PRIVILEGE")),
                         gtr(field(context, "RDB$GRANT_OPTION"), number(0)),
                         eql(field(context, "RDB$USER_TYPE"), number(8)),
                         eql(field(context, "RDB$OBJECT_TYPE"), number(object_type)),
                         either(missing(field(context, "RDB$FIELD_NAME")),
                                eql(field(context, "RDB$FIELD_NAME"), field_name)))));
}

// The grantor may grant on the relation (context 5): its owner grants, or
// the grantee owns it, or the current user is SYSDBA; else, unless the
// current user owns it, the grantor must hold the privilege with grant
// option (2).  An unknown answer (a null owner or grantee) is no.
constexpr auto kOwner5 = field(5, "RDB$OWNER_NAME");
constexpr auto kCurrentUserOwns5 = both(present(kOwner5), eql(kOwner5, kCurrentUser));
constexpr auto kRelationGrantor =
    when_else(either(both(kCurrentUserOwns5, eql(kOwner5, field(1, "RDB$GRANTOR"))),
                     both(present(kOwner5), eql(kOwner5, field(1, "RDB$USER"))), kSysdba),
              kNothing,
              when(negate(kCurrentUserOwns5),
                   when(negate(holds_grant_option(16, field(1, "RDB$GRANTOR"), field(1, "RDB$RELATION_NAME"),
                                                  field(1, "RDB$FIELD_NAME"), 0)),
                        fail(2))));

// A view's base relation (context base) owned by another than the view's
// owner: the view's owner must hold the privilege with grant option on it
// (5).
template <size_t F>
constexpr auto base_check(uint8_t base, uint8_t privileges, const Blr<F>& base_field) {
    return when_else(
        both(present(field(base, "RDB$OWNER_NAME")), eql(field(base, "RDB$OWNER_NAME"), kOwner5)), kNothing,
        when(negate(holds_grant_option(privileges, kOwner5, field(base, "RDB$RELATION_NAME"), base_field, 0)),
             fail(5)));
}
constexpr auto kWholeViewBases =
    for_each(rows("RDB$VIEW_RELATIONS", 7, eql(field(7, "RDB$VIEW_NAME"), field(5, "RDB$RELATION_NAME"))),
             for_each(rows("RDB$RELATIONS", 8, eql(field(8, "RDB$RELATION_NAME"), field(7, "RDB$RELATION_NAME"))),
                      base_check(8, 17, kNull)));
constexpr auto kViewColumnBase = for_each(
    rows("RDB$RELATION_FIELDS", 9,
         both(eql(field(9, "RDB$RELATION_NAME"), field(5, "RDB$RELATION_NAME")),
              eql(field(9, "RDB$FIELD_NAME"), field(1, "RDB$FIELD_NAME")))),
    for_each(rows("RDB$VIEW_RELATIONS", 10,
                  both(eql(field(10, "RDB$VIEW_NAME"), field(5, "RDB$RELATION_NAME")),
                       eql(field(10, "RDB$VIEW_CONTEXT"), field(9, "RDB$VIEW_CONTEXT")))),
             for_each(rows("RDB$RELATIONS", 11, eql(field(11, "RDB$RELATION_NAME"), field(10, "RDB$RELATION_NAME"))),
                      base_check(11, 18, field(9, "RDB$BASE_FIELD")))));
constexpr auto kViewBases = when(both(present(field(5, "RDB$VIEW_BLR")), negate(kSysdba)),
                                 when_else(missing(field(1, "RDB$FIELD_NAME")), kWholeViewBases, kViewColumnBase));

// Whether another relation or any procedure (relation_class_taken), or any
// relation or another procedure (procedure_class_taken), already holds the
// class "SQL$" and object_name would give: two long names alike in their
// first 27 characters, or a table and a procedure of one name.  Contexts
// first and first + 1.
template <size_t N>
constexpr auto relation_class_taken(const Blr<N>& object_name, uint8_t first) {
    const auto wanted = name_part(concat(text("SQL$"), object_name));
    const auto second = static_cast<uint8_t>(first + 1);
    return either(any(rows("RDB$RELATIONS", first,
                           both(eql(field(first, "RDB$SECURITY_CLASS"), wanted),
                                neq(field(first, "RDB$RELATION_NAME"), object_name)))),
                  any(rows("RDB$PROCEDURES", second, eql(field(second, "RDB$SECURITY_CLASS"), wanted))));
}
template <size_t N>
constexpr auto procedure_class_taken(const Blr<N>& object_name, uint8_t first) {
    const auto wanted = name_part(concat(text("SQL$"), object_name));
    const auto second = static_cast<uint8_t>(first + 1);
    return either(any(rows("RDB$RELATIONS", first, eql(field(first, "RDB$SECURITY_CLASS"), wanted))),
                  any(rows("RDB$PROCEDURES", second,
                           both(eql(field(second, "RDB$SECURITY_CLASS"), wanted),
                                neq(field(second, "RDB$PROCEDURE_NAME"), object_name)))));
}

// An object's security class: "SQL$" and its name when it has none, or a
// fresh "SQL$GRANT<n>" when another object holds that one already; any
// other class than these is one grants do not manage (3).
template <size_t C, size_t N, size_t T, size_t K>
constexpr auto object_class(const Blr<C>& security_class, const Blr<N>& object_name, uint8_t old_context,
                            uint8_t new_context, const Blr<T>& new_class, const Blr<K>& taken) {
    return when_else(
        missing(security_class),
        modify(old_context, new_context,
               when_else(taken, assign(concat(text("SQL$GRANT"), generator("RDB$SECURITY_CLASS")), new_class),
                         assign(name_part(concat(text("SQL$"), object_name)), new_class))),
        when(both(neq(security_class, name_part(concat(text("SQL$"), object_name))),
                  negate(starts(security_class, text("SQL$GRANT")))),
             fail(3)));
}

// A field grant gives the field a grant class of its own when it has none
// (4 when it has another kind of class).
constexpr auto kFieldClass = when(
    present(field(1, "RDB$FIELD_NAME")),
    for_each(rows("RDB$RELATION_FIELDS", 12,
                  both(eql(field(12, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")),
                       eql(field(12, "RDB$FIELD_NAME"), field(1, "RDB$FIELD_NAME")))),
             when_else(missing(field(12, "RDB$SECURITY_CLASS")),
                       modify(12, 13,
                              assign(concat(text("SQL$GRANT"), generator("RDB$SECURITY_CLASS")),
                                     field(13, "RDB$SECURITY_CLASS"))),
                       when(negate(starts(field(12, "RDB$SECURITY_CLASS"), text("SQL$GRANT"))), fail(4)))));

constexpr auto kRelationGrant = when(
    eql(field(1, "RDB$OBJECT_TYPE"), number(0)),
    for_each(
        rows("RDB$RELATIONS", 5, eql(field(5, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME"))),
        block(kRelationGrantor, kViewBases,
              object_class(field(5, "RDB$SECURITY_CLASS"), field(5, "RDB$RELATION_NAME"), 5, 6,
                           field(6, "RDB$SECURITY_CLASS"), relation_class_taken(field(5, "RDB$RELATION_NAME"), 20)),
              kFieldClass)));

constexpr auto kOwner14 = field(14, "RDB$OWNER_NAME");
constexpr auto kProcedureGrantor = when_else(
    either(both(present(kOwner14), eql(kOwner14, kCurrentUser)), kSysdba), kNothing,
    when(negate(holds_grant_option(19, field(1, "RDB$GRANTOR"), field(1, "RDB$RELATION_NAME"), kNull, 5)), fail(2)));
constexpr auto kProcedureGrant = when(
    eql(field(1, "RDB$OBJECT_TYPE"), number(5)),
    for_each(rows("RDB$PROCEDURES", 14, eql(field(14, "RDB$PROCEDURE_NAME"), field(1, "RDB$RELATION_NAME"))),
             block(kProcedureGrantor, object_class(field(14, "RDB$SECURITY_CLASS"), field(14, "RDB$PROCEDURE_NAME"), 14,
                                                   15, field(15, "RDB$SECURITY_CLASS"),
                                                   procedure_class_taken(field(14, "RDB$PROCEDURE_NAME"), 22)))));

constexpr auto kTrigger9 = trigger(kGrantObjectExists, kGrantNames, kRelationGrant, kProcedureGrant);

// The old row of RDB$RELATION_CONSTRAINTS.
constexpr auto kOldType = field(0, "RDB$CONSTRAINT_TYPE");
constexpr auto kOldConstraint = field(0, "RDB$CONSTRAINT_NAME");

// The old constraint's check rows (context checks) go, each with the
// trigger it names (context checks + 1).
constexpr auto erase_check_rows(uint8_t checks) {
    const auto triggers = static_cast<uint8_t>(checks + 1);
    return for_each(rows("RDB$CHECK_CONSTRAINTS", checks, eql(field(checks, "RDB$CONSTRAINT_NAME"), kOldConstraint)),
                    block(for_each(rows("RDB$TRIGGERS", triggers,
                                        eql(field(triggers, "RDB$TRIGGER_NAME"), field(checks, "RDB$TRIGGER_NAME"))),
                                   erase(triggers)),
                          erase(checks)));
}

// RDB$RELATION_CONSTRAINTS, pre-erase: a referenced key stays (1); a
// foreign key takes its RDB$REF_CONSTRAINTS row with it; a not-null
// constraint stays while its column is a segment of a key (2).
constexpr auto kTrigger10 = trigger(
    when(both(primary_or_unique(kOldType),
              any(rows("RDB$REF_CONSTRAINTS", 2, eql(field(2, "RDB$CONST_NAME_UQ"), kOldConstraint)))),
         fail(1)),
    when(eql(kOldType, text("FOREIGN KEY")),
         for_each(rows("RDB$REF_CONSTRAINTS", 3, eql(field(3, "RDB$CONSTRAINT_NAME"), kOldConstraint)), erase(3))),
    when(eql(kOldType, text("NOT NULL")),
         for_each(rows("RDB$CHECK_CONSTRAINTS", 4, eql(field(4, "RDB$CONSTRAINT_NAME"), kOldConstraint)),
                  when(any(rows("RDB$RELATION_CONSTRAINTS", 5, "RDB$INDEX_SEGMENTS", 6,
                                both(eql(field(5, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
                                     primary_or_unique(field(5, "RDB$CONSTRAINT_TYPE")),
                                     eql(field(6, "RDB$INDEX_NAME"), field(5, "RDB$INDEX_NAME")),
                                     eql(field(6, "RDB$FIELD_NAME"), field(4, "RDB$TRIGGER_NAME"))))),
                       fail(2)))));

// RDB$RELATION_CONSTRAINTS, post-erase: what the constraint owned goes.
constexpr auto kTrigger11 = trigger(
    when(key_constraint(kOldType),
         for_each(rows("RDB$INDICES", 2, eql(field(2, "RDB$INDEX_NAME"), field(0, "RDB$INDEX_NAME"))),
                  block(for_each(rows("RDB$INDEX_SEGMENTS", 3,
                                      eql(field(3, "RDB$INDEX_NAME"), field(2, "RDB$INDEX_NAME"))),
                                 erase(3)),
                        erase(2)))),
    when(eql(kOldType, text("NOT NULL")),
         for_each(rows("RDB$CHECK_CONSTRAINTS", 4, eql(field(4, "RDB$CONSTRAINT_NAME"), kOldConstraint)),
                  block(for_each(rows("RDB$RELATION_FIELDS", 5,
                                      both(eql(field(5, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
                                           eql(field(5, "RDB$FIELD_NAME"), field(4, "RDB$TRIGGER_NAME")))),
                                 modify(5, 6, assign(number(0), field(6, "RDB$NULL_FLAG")))),
                        erase(4)))),
    when(eql(kOldType, text("CHECK")), erase_check_rows(7)));

// RDB$REF_CONSTRAINTS, pre-store: a foreign key (1) referring to a primary
// or unique key (2).
constexpr auto kTrigger12 =
    trigger(when(none(rows("RDB$RELATION_CONSTRAINTS", 2,
                           both(eql(field(2, "RDB$CONSTRAINT_NAME"), field(1, "RDB$CONSTRAINT_NAME")),
                                eql(field(2, "RDB$CONSTRAINT_TYPE"), text("FOREIGN KEY"))))),
                 fail(1)),
            when(none(rows("RDB$RELATION_CONSTRAINTS", 3,
                           both(eql(field(3, "RDB$CONSTRAINT_NAME"), field(1, "RDB$CONST_NAME_UQ")),
                                primary_or_unique(field(3, "RDB$CONSTRAINT_TYPE"))))),
                 fail(2)));

// Pre-modify of RDB$REF_CONSTRAINTS, RDB$CHECK_CONSTRAINTS and
// RDB$RELATION_CONSTRAINTS: constraints are dropped and made, never changed.
constexpr auto kTrigger13 = trigger(fail(1));
constexpr auto kTrigger14 = kTrigger13;
constexpr auto kTrigger25 = kTrigger13;

// RDB$CHECK_CONSTRAINTS, pre-erase: not while its constraint exists.
constexpr auto kTrigger15 = trigger(
    when(any(rows("RDB$RELATION_CONSTRAINTS", 2, eql(field(2, "RDB$CONSTRAINT_NAME"), kOldConstraint))), fail(1)));

// RDB$CHECK_CONSTRAINTS, post-erase: a not-null constraint's column may
// hold nulls again; a check constraint's triggers (system flag 3) go.
constexpr auto kTrigger16 = trigger(
    for_each(rows("RDB$RELATION_CONSTRAINTS", 2,
                  both(eql(field(2, "RDB$CONSTRAINT_NAME"), kOldConstraint),
                       eql(field(2, "RDB$CONSTRAINT_TYPE"), text("NOT NULL")))),
             for_each(rows("RDB$RELATION_FIELDS", 3,
                           both(eql(field(3, "RDB$RELATION_NAME"), field(2, "RDB$RELATION_NAME")),
                                eql(field(3, "RDB$FIELD_NAME"), field(0, "RDB$TRIGGER_NAME")))),
                      modify(3, 4, assign(number(0), field(4, "RDB$NULL_FLAG"))))),
    for_each(rows("RDB$TRIGGERS", 5,
                  both(eql(field(5, "RDB$TRIGGER_NAME"), field(0, "RDB$TRIGGER_NAME")),
                       eql(field(5, "RDB$SYSTEM_FLAG"), number(3)))),
             erase(5)));

// RDB$INDEX_SEGMENTS, pre-erase and pre-modify; RDB$INDICES, pre-erase: an
// index that a constraint uses stays as it is.
constexpr auto kTrigger17 = trigger(when(
    any(rows("RDB$RELATION_CONSTRAINTS", 2, eql(field(2, "RDB$INDEX_NAME"), field(0, "RDB$INDEX_NAME")))), fail(1)));
constexpr auto kTrigger18 = kTrigger17;
constexpr auto kTrigger19 = kTrigger17;

// RDB$INDICES, pre-modify: a constraint's index keeps its definition (1);
// an active index stays active while a foreign-key index refers to it (2)
// or a primary or foreign key uses it (3).  The index id may be given to a
// row without one and taken from it (the commit's build writes it back,
// a rebuild clears it first); only one id changed into another is refused.
constexpr auto kIndexDefinitionChanged = either(changed(field(0, "RDB$INDEX_NAME"), field(1, "RDB$INDEX_NAME")),
                                                changed(field(0, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")),
                                                neq(field(0, "RDB$INDEX_ID"), field(1, "RDB$INDEX_ID")),
                                                changed(field(0, "RDB$SEGMENT_COUNT"), field(1, "RDB$SEGMENT_COUNT")),
                                                changed(field(0, "RDB$FOREIGN_KEY"), field(1, "RDB$FOREIGN_KEY")));
constexpr auto kIndexDeactivated =
    both(either(missing(field(0, "RDB$INDEX_INACTIVE")), eql(field(0, "RDB$INDEX_INACTIVE"), number(0))),
         present(field(1, "RDB$INDEX_INACTIVE")), neq(field(1, "RDB$INDEX_INACTIVE"), number(0)));
constexpr auto kTrigger20 = trigger(
    when(both(any(rows("RDB$RELATION_CONSTRAINTS", 2, eql(field(2, "RDB$INDEX_NAME"), field(0, "RDB$INDEX_NAME")))),
              kIndexDefinitionChanged),
         fail(1)),
    when(kIndexDeactivated,
         block(when(any(rows("RDB$INDICES", 3, eql(field(3, "RDB$FOREIGN_KEY"), field(0, "RDB$INDEX_NAME")))),
                    fail(2)),
               when(any(rows("RDB$RELATION_CONSTRAINTS", 4,
                             both(eql(field(4, "RDB$INDEX_NAME"), field(0, "RDB$INDEX_NAME")),
                                  either(eql(field(4, "RDB$CONSTRAINT_TYPE"), text("PRIMARY KEY")),
                                         eql(field(4, "RDB$CONSTRAINT_TYPE"), text("FOREIGN KEY")))))),
                    fail(3)))));

// RDB$TRIGGERS, pre-erase and pre-modify: a check constraint's triggers
// stay as they are.
constexpr auto kTrigger21 = trigger(when(any(rows("RDB$CHECK_CONSTRAINTS", 2, "RDB$RELATION_CONSTRAINTS", 3,
                                                  both(eql(field(2, "RDB$TRIGGER_NAME"), field(0, "RDB$TRIGGER_NAME")),
                                                       eql(field(3, "RDB$CONSTRAINT_NAME"),
                                                           field(2, "RDB$CONSTRAINT_NAME")),
                                                       eql(field(3, "RDB$CONSTRAINT_TYPE"), text("CHECK"))))),
                                         fail(1)));
constexpr auto kTrigger22 = kTrigger21;

// RDB$RELATION_FIELDS, pre-erase: a column's key and check constraints go
// with it, unless they cover other columns too (1).
template <size_t C, size_t F>
constexpr auto check_depends(uint8_t checks, uint8_t dependencies, const Blr<C>& constraint,
                             const Blr<F>& field_test) {
    return any(rows("RDB$CHECK_CONSTRAINTS", checks, "RDB$DEPENDENCIES", dependencies,
                    both(eql(field(checks, "RDB$CONSTRAINT_NAME"), constraint),
                         eql(field(dependencies, "RDB$DEPENDENT_NAME"), field(checks, "RDB$TRIGGER_NAME")),
                         eql(field(dependencies, "RDB$DEPENDENT_TYPE"), number(2)),
                         eql(field(dependencies, "RDB$DEPENDED_ON_TYPE"), number(0)),
                         eql(field(dependencies, "RDB$DEPENDED_ON_NAME"), field(0, "RDB$RELATION_NAME")),
                         field_test)));
}
constexpr auto kKeysOfColumn = for_each(
    rows("RDB$RELATION_CONSTRAINTS", 2,
         both(eql(field(2, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
              key_constraint(field(2, "RDB$CONSTRAINT_TYPE")),
              any(rows("RDB$INDEX_SEGMENTS", 3,
                       both(eql(field(3, "RDB$INDEX_NAME"), field(2, "RDB$INDEX_NAME")),
                            eql(field(3, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME"))))))),
    when_else(any(rows("RDB$INDEX_SEGMENTS", 4,
                       both(eql(field(4, "RDB$INDEX_NAME"), field(2, "RDB$INDEX_NAME")),
                            neq(field(4, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME"))))),
              fail(1), erase(2)));
constexpr auto kChecksOfColumn = for_each(
    rows("RDB$RELATION_CONSTRAINTS", 5,
         both(eql(field(5, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
              eql(field(5, "RDB$CONSTRAINT_TYPE"), text("CHECK")),
              check_depends(6, 7, field(5, "RDB$CONSTRAINT_NAME"),
                            eql(field(7, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME"))))),
    when_else(check_depends(8, 9, field(5, "RDB$CONSTRAINT_NAME"),
                            neq(field(9, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME"))),
              fail(1), erase(5)));
constexpr auto kTrigger23 = trigger(kKeysOfColumn, kChecksOfColumn);

// RDB$RELATION_FIELDS, pre-modify: a key column keeps its name.
constexpr auto kTrigger24 =
    trigger(when(both(changed(field(0, "RDB$FIELD_NAME"), field(1, "RDB$FIELD_NAME")),
                      any(rows("RDB$RELATION_CONSTRAINTS", 2, "RDB$INDEX_SEGMENTS", 3,
                               both(eql(field(2, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
                                    eql(field(3, "RDB$INDEX_NAME"), field(2, "RDB$INDEX_NAME")),
                                    eql(field(3, "RDB$FIELD_NAME"), field(0, "RDB$FIELD_NAME")))))),
                 fail(1)));

// RDB$RELATION_CONSTRAINTS, pre-store: no constraint on a view (1), only
// the known types (2; a null type is none of them), one primary key per
// relation (3).
constexpr auto kNewType = field(1, "RDB$CONSTRAINT_TYPE");
constexpr auto kTrigger26 = trigger(
    when(any(rows("RDB$RELATIONS", 2,
                  both(eql(field(2, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")),
                       either(present(field(2, "RDB$VIEW_SOURCE")), present(field(2, "RDB$VIEW_BLR")))))),
         fail(1)),
    when_else(either(key_constraint(kNewType), eql(kNewType, text("NOT NULL")), eql(kNewType, text("CHECK"))),
              kNothing, fail(2)),
    when(both(eql(kNewType, text("PRIMARY KEY")),
              any(rows("RDB$RELATION_CONSTRAINTS", 3,
                       both(eql(field(3, "RDB$RELATION_NAME"), field(1, "RDB$RELATION_NAME")),
                            eql(field(3, "RDB$CONSTRAINT_TYPE"), text("PRIMARY KEY")))))),
         fail(3)));

// RDB$RELATION_FIELDS, post-erase: the column's not-null constraint goes
// (its check row with it, through the constraint's post-erase).
constexpr auto kTrigger27 = trigger(for_each(
    rows("RDB$RELATION_CONSTRAINTS", 2,
         both(eql(field(2, "RDB$RELATION_NAME"), field(0, "RDB$RELATION_NAME")),
              eql(field(2, "RDB$CONSTRAINT_TYPE"), text("NOT NULL")),
              any(rows("RDB$CHECK_CONSTRAINTS", 3,
                       both(eql(field(3, "RDB$CONSTRAINT_NAME"), field(2, "RDB$CONSTRAINT_NAME")),
                            eql(field(3, "RDB$TRIGGER_NAME"), field(0, "RDB$FIELD_NAME"))))))),
    erase(2)));

// RDB$PROCEDURES, pre-store: owner and id.
constexpr auto kTrigger28 =
    trigger(when(missing(field(1, "RDB$OWNER_NAME")), assign(kCurrentUser, field(1, "RDB$OWNER_NAME"))),
            assign(generator("RDB$PROCEDURES"), field(1, "RDB$PROCEDURE_ID")));

// RDB$PROCEDURES, pre-modify: only the owner gives the procedure away.  It
// has no message of its own, so it raises the relations' code itself.
constexpr auto kTrigger29 = trigger(when(kOwnerChangedByAnother, raise_code("not_rel_owner")));

// RDB$EXCEPTIONS, pre-store: the number.
constexpr auto kTrigger30 = trigger(assign(generator("RDB$EXCEPTIONS"), field(1, "RDB$EXCEPTION_NUMBER")));

// RDB$USER_PRIVILEGES, pre-modify, pre-erase and pre-store: a privilege
// granted by another than the current user is written only by SYSDBA or
// the database's owner.
constexpr auto privileges_writer(uint8_t context) {
    return trigger(when(both(present(field(context, "RDB$GRANTOR")),
                             neq(field(context, "RDB$GRANTOR"), kCurrentUser), negate(kSysdba),
                             none(rows("RDB$RELATIONS", 2,
                                       both(eql(field(2, "RDB$RELATION_NAME"), text("RDB$DATABASE")),
                                            eql(field(2, "RDB$OWNER_NAME"), kCurrentUser))))),
                        fail(0)));
}
constexpr auto kTrigger31 = privileges_writer(0);
constexpr auto kTrigger32 = privileges_writer(0);
constexpr auto kTrigger33 = privileges_writer(1);

// RDB$RELATION_CONSTRAINTS, post-erase (runs without access checks): a
// foreign key's check rows and their triggers go.
constexpr auto kTrigger34 = trigger(when(eql(kOldType, text("FOREIGN KEY")), erase_check_rows(2)));

// RDB$CHECK_CONSTRAINTS, post-erase (runs without access checks): the
// triggers of a foreign key's check row (system flag 4) go.
constexpr auto kTrigger35 = trigger(for_each(rows("RDB$TRIGGERS", 2,
                                                  both(eql(field(2, "RDB$TRIGGER_NAME"), field(0, "RDB$TRIGGER_NAME")),
                                                       eql(field(2, "RDB$SYSTEM_FLAG"), number(4)))),
                                             erase(2)));

template <size_t N>
constexpr SystemTriggerBlr of(const Blr<N>& blr) {
    static_assert(N <= UINT16_MAX);
    return {blr.data(), static_cast<uint16_t>(N)};
}

}  // namespace

constinit const SystemTriggerBlr kSystemTriggerBlr[kSystemTriggerNumbers] = {
    {},              of(kTrigger1),   of(kTrigger2),  of(kTrigger3),  of(kTrigger4),  of(kTrigger5),
    of(kTrigger6),   {},              of(kTrigger8),  of(kTrigger9),  of(kTrigger10), of(kTrigger11),
    of(kTrigger12),  of(kTrigger13),  of(kTrigger14), of(kTrigger15), of(kTrigger16), of(kTrigger17),
    of(kTrigger18),  of(kTrigger19),  of(kTrigger20), of(kTrigger21), of(kTrigger22), of(kTrigger23),
    of(kTrigger24),  of(kTrigger25),  of(kTrigger26), of(kTrigger27), of(kTrigger28), of(kTrigger29),
    of(kTrigger30),  of(kTrigger31),  of(kTrigger32), of(kTrigger33), of(kTrigger34), of(kTrigger35),
};

}  // namespace Kolvane
