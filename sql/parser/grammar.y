/* grammar.y: the SQL grammar: the lexer's tokens of one statement to its
 * syntax tree.  Compiled by bison at build time; the actions only build
 * nodes (parser_support.h), never read the catalogue or write BLR.
 *
 * Operators, from the loosest to the tightest binding:
 *
 *   OR                         right: a OR b OR c is a OR (b OR c)
 *   AND                        right
 *   (both are parsed left-recursively and nested to the right as they
 *   are reduced, so a long chain takes no parser stack)
 *   NOT                        right (prefix)
 *   = <> != ^= < > <= >= !< !>, BETWEEN, LIKE, IN, IS, CONTAINING,
 *   STARTING, ANY/SOME/ALL     not associative (a predicate is not a value)
 *   ||                         left
 *   + -                        left
 *   * /                        left
 *   unary - +                  right
 *   COLLATE (ORDER BY items)   postfix
 *
 * Keywords that also serve as names (table, column, variable, alias and
 * other names): ACTION, CASCADE, FREE_IT, RESTRICT, ROLE, TYPE, BREAK,
 * DESCRIPTOR, LAST, LEAVE, WEEKDAY, YEARDAY, KEY, DAY, HOUR, MINUTE, MONTH,
 * SECOND, YEAR, SIZE, STATEMENT, ADMIN, AUTO, MANUAL, OPTION, LENGTH,
 * PAGES, PAGE, NAMES, PASSWORD, MESSAGE, DEBUG.  Every other keyword is
 * reserved.
 *
 * Clause orders decided here:
 *   SELECT [FIRST n] [SKIP n] [DISTINCT | ALL] list FROM ... [WHERE]
 *     [GROUP BY] [HAVING] [PLAN] [UNION [ALL] ...] [ORDER BY]
 *     [FOR UPDATE [OF cols]] [WITH LOCK]
 *   order item: value [COLLATE name] [ASC | DESC] [NULLS FIRST | LAST];
 *     NULLS FIRST sets the marker, NULLS LAST and no NULLS clause leave it
 *     empty (nulls sort last by default)
 *   singleton SELECT in procedures: SELECT ... FROM ... INTO :a, :b
 *   FOR SELECT ... INTO :a [AS CURSOR c] DO statement
 *   SET TRANSACTION options in any order (access, wait, isolation), then
 *     RESERVING t [, t] [FOR [SHARED | PROTECTED] [READ | WRITE]] [, ...]
 *   DEFAULT: a literal, NULL, USER, CURRENT_USER, CURRENT_ROLE, a current
 *     date or time, or a parameter
 *   column: name type-or-domain [DEFAULT v] [NOT NULL] [constraints]
 *     [COLLATE c], or name COMPUTED [BY] (expression)
 *   FOREIGN KEY ... REFERENCES t [(cols)] [ON DELETE a] [ON UPDATE a], the
 *     two ON clauses in either order
 *   CREATE TRIGGER name FOR table [ACTIVE | INACTIVE] {BEFORE | AFTER}
 *     {INSERT | UPDATE | DELETE} [POSITION n] AS [DECLARE VARIABLE ...] block;
 *     activity ACTIVE 0, INACTIVE 1; type BEFORE/AFTER INSERT 1/2, UPDATE
 *     3/4, DELETE 5/6 (integer constants); the declarations lead the
 *     body's statement list
 *   EXECUTE PROCEDURE p [a, b | (a, b)] [RETURNING_VALUES :x, :y]
 *   CREATE SHADOW n [AUTO | MANUAL] [CONDITIONAL] 'file' [LENGTH [=] n
 *     [PAGE[S]]] [FILE 'file' [STARTING [AT] [PAGE] n] [LENGTH ...]] ...
 *   CREATE DATABASE 'file' [USER 'u'] [PASSWORD 'p'] [PAGE_SIZE [=] n]
 *     [LENGTH [=] n [PAGE[S]]] [SET NAMES 'cs'] then, in any order, FILE,
 *     LOGFILE, log parameters and DEFAULT CHARACTER SET
 *
 * Trees decided here where the node kinds leave a choice:
 *   markers (DISTINCT, DESCENDING, NULLS FIRST, FOR UPDATE without OF,
 *     WITH LOCK, WITH CHECK OPTION, UNIQUE of CREATE INDEX) are
 *     node_distinct; lock modes SHARED 1, PROTECTED 2, READ 4, WRITE 8
 *   IN (values) and IN (select) are node_eql_any; CASE without ELSE has
 *     node_null as its ELSE
 *   an introducer's character set name is the text constant's second slot
 *   a column or ALTER COLUMN TYPE based on a domain names it in a
 *     node_column_definition holding the domain's node_field_name
 *   table names of RESERVING are strings
 *
 * Conflicts: %expect below counts the shift/reduce conflicts bison
 * resolves by shifting; each is listed at the declaration.
 */

%define api.pure full
%define api.token.prefix {TOK_}
%define parse.error simple
%parse-param {Kolvane::SqlParser* parser}
%lex-param {Kolvane::SqlParser* parser}

%code requires {
#include <cstdint>
#include "sql/parser/parser_support.h"
}

%code {
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/base/keywords.h"
#include "sql/lexer/lexer.h"

using namespace Kolvane;

/* The stacks never grow: both live on the caller's stack at their full
   depth, so an error thrown from an action frees nothing by hand. */
#define YYINITDEPTH 2048
#define YYMAXDEPTH 2048

namespace {
int yylex(YYSTYPE* value, SqlParser* parser);
void yyerror(SqlParser* parser, const char*) { SQLP_syntax_error(parser); }
}

#define LA (yychar != TOK_YYEMPTY)
#define N(kind, ...) SQLP_node(parser, SqlNodeKind::kind, {__VA_ARGS__})
#define NF(kind, flags, ...) SQLP_node(parser, SqlNodeKind::kind, {__VA_ARGS__}, (flags))
#define L(builder) SQLP_list(parser, (builder))
#define L1(element) SQLP_list_of(parser, (element))
#define NUM(value) SqlSlot::number(value)
}

%union {
    Kolvane::SqlNode* node;
    Kolvane::SqlString* str;
    Kolvane::SqlField* field;
    Kolvane::SqlListBuilder* list;
    Kolvane::SqlFileDescription* file;
    const char* mark;
    int64_t num;
}

%token <str> ACTION 257
%token <str> ACTIVE 258
%token <str> ADD 259
%token <str> ADMIN 260
%token <str> AFTER 261
%token <str> ALL 262
%token <str> ALTER 263
%token <str> AND 264
%token <str> ANY 265
%token <str> AS 266
%token <str> ASCENDING 267
%token <str> AT 268
%token <str> AUTO 269
%token <str> AVG 270
%token <str> BASE_NAME 271
%token <str> BEFORE 272
%token <str> BEGIN 273
%token <str> BETWEEN 274
%token <str> BIGINT 275
%token <str> BLOB 276
%token <str> BREAK 277
%token <str> BY 278
%token <str> CACHE 279
%token <str> CASCADE 280
%token <str> CASE 281
%token <str> CAST 282
%token <str> CHAR 283
%token <str> CHARACTER 284
%token <str> CHECK 285
%token <str> CHECK_POINT_LENGTH 286
%token <str> COALESCE 287
%token <str> COLLATE 288
%token <str> COLUMN 289
%token <str> COMMIT 290
%token <str> COMMITTED 291
%token <str> COMPUTED 292
%token <str> CONDITIONAL 293
%token <str> CONSTRAINT 294
%token <str> CONTAINING 295
%token <str> COUNT 296
%token <str> CREATE 297
%token <str> CSTRING 298
%token <str> CURRENT 299
%token <str> CURRENT_CONNECTION 300
%token <str> CURRENT_DATE 301
%token <str> CURRENT_ROLE 302
%token <str> CURRENT_TIME 303
%token <str> CURRENT_TIMESTAMP 304
%token <str> CURRENT_TRANSACTION 305
%token <str> CURRENT_USER 306
%token <str> CURSOR 307
%token <str> DATABASE 308
%token <str> DATE 309
%token <str> DAY 310
%token <str> DEBUG 311
%token <str> DEC 312
%token <str> DECIMAL 313
%token <str> DECLARE 314
%token <str> DEFAULT 315
%token <str> DELETE 316
%token <str> DELETING 317
%token <str> DESCENDING 318
%token <str> DESCRIPTOR 319
%token <str> DISTINCT 320
%token <str> DO 321
%token <str> DOMAIN 322
%token <str> DOUBLE 323
%token <str> DROP 324
%token <str> ELSE 325
%token <str> END 326
%token <str> ENTRY_POINT 327
%token <str> ESCAPE 328
%token <str> EXCEPTION 329
%token <str> EXECUTE 330
%token <str> EXISTS 331
%token <str> EXIT 332
%token <str> EXTERNAL 333
%token <str> EXTRACT 334
%token <str> FILE 335
%token <str> FILTER 336
%token <str> FIRST 337
%token <str> FLOAT 338
%token <str> FOR 339
%token <str> FOREIGN 340
%token <str> FREE_IT 341
%token <str> FROM 342
%token <str> FULL 343
%token <str> FUNCTION 344
%token <str> VTDCODE 345
%token <str> GENERATOR 346
%token <str> GEN_ID 347
%token <str> GRANT 348
%token <str> GROUP 349
%token <str> GROUP_COMMIT_WAIT_TIME 350
%token <str> HAVING 351
%token <str> HOUR 352
%token <str> IF 353
%token <str> IN 354
%token <str> INACTIVE 355
%token <str> INDEX 356
%token <str> INNER 357
%token <str> INPUT_TYPE 358
%token <str> INSERT 359
%token <str> INSERTING 360
%token <str> INT 361
%token <str> INTEGER 362
%token <str> INTO 363
%token <str> IS 364
%token <str> ISOLATION 365
%token <str> JOIN 366
%token <str> KEY 367
%token <str> LAST 368
%token <str> LEAVE 369
%token <str> LEFT 370
%token <str> LENGTH 371
%token <str> LEVEL 372
%token <str> LIKE 373
%token <str> LOGFILE 374
%token <str> LOG_BUFFER_SIZE 375
%token <str> LONG 376
%token <str> MANUAL 377
%token <str> MAX 378
%token <str> MAXIMUM_SEGMENT 379
%token <str> MERGE 380
%token <str> MESSAGE 381
%token <str> MIN 382
%token <str> MINUTE 383
%token <str> MODULE_NAME 384
%token <str> MONTH 385
%token <str> NAMES 386
%token <str> NATIONAL 387
%token <str> NATURAL 388
%token <str> NCHAR 389
%token <str> NO 390
%token <str> NOT 391
%token <str> NULLIF 392
%token <str> NULL 393
%token <str> NULLS 394
%token <str> LOCK 395
%token <str> NUMERIC 396
%token <str> NUM_LOG_BUFFERS 397
%token <str> OF 398
%token <str> ON 399
%token <str> ONLY 400
%token <str> OPTION 401
%token <str> OR 402
%token <str> ORDER 403
%token <str> OUTER 404
%token <str> OUTPUT_TYPE 405
%token <str> OVERFLOW 406
%token <str> PAGE 407
%token <str> PAGES 408
%token <str> PAGE_SIZE 409
%token <str> PARAMETER 410
%token <str> PASSWORD 411
%token <str> PLAN 412
%token <str> POSITION 413
%token <str> POST_EVENT 414
%token <str> PRECISION 415
%token <str> PRIMARY 416
%token <str> PRIVILEGES 417
%token <str> PROCEDURE 418
%token <str> PROTECTED 419
%token <str> RAW_PARTITIONS 420
%token <str> DB_KEY 421
%token <str> READ 422
%token <str> REAL 423
%token <str> RECORD_VERSION 424
%token <str> RECREATE 425
%token <str> REFERENCES 426
%token <str> RESERVING 427
%token <str> RESTRICT 428
%token <str> RETAIN 429
%token <str> RETURNING_VALUES 430
%token <str> RETURNS 431
%token <str> REVOKE 432
%token <str> RIGHT 433
%token <str> ROLE 434
%token <str> ROLLBACK 435
%token <str> ROW_COUNT 436
%token <str> SAVEPOINT 437
%token <str> SECOND 438
%token <str> SEGMENT 439
%token <str> SELECT 440
%token <str> SET 441
%token <str> SHADOW 442
%token <str> SHARED 443
%token <str> SINGULAR 444
%token <str> SIZE 445
%token <str> SKIP 446
%token <str> SMALLINT 447
%token <str> SNAPSHOT 448
%token <str> SOME 449
%token <str> SORT 450
%token <str> SQLCODE 451
%token <str> STABILITY 452
%token <str> STARTING 453
%token <str> STATEMENT 454
%token <str> STATISTICS 455
%token <str> SUBSTRING 456
%token <str> SUB_TYPE 487
%token <str> SUM 488
%token <str> SUSPEND 489
%token <str> TABLE 490
%token <str> THEN 491
%token <str> TIME 492
%token <str> TIMESTAMP 493
%token <str> TO 494
%token <str> TRANSACTION 495
%token <str> TRIGGER 496
%token <str> TYPE 497
%token <str> UNCOMMITTED 498
%token <str> UNION 499
%token <str> UNIQUE 500
%token <str> UPDATE 501
%token <str> UPDATING 502
%token <str> UPPER 503
%token <str> USER 504
%token <str> USING 505
%token <str> VALUE 506
%token <str> VALUES 507
%token <str> VARCHAR 508
%token <str> VARIABLE 509
%token <str> VARYING 510
%token <str> VIEW 511
%token <str> WAIT 512
%token <str> WEEKDAY 513
%token <str> WHEN 514
%token <str> WHERE 515
%token <str> WHILE 516
%token <str> WITH 517
%token <str> WORK 518
%token <str> WRITE 519
%token <str> YEAR 520
%token <str> YEARDAY 521
%token <str> NOT_LSS 522
%token <str> NEQ 523
%token <str> NOT_GTR 524
%token <str> LEQ 529
%token <str> GEQ 532
%token <str> CONCATENATE 533
%token <num> NUMBER 458
%token <str> FLOAT_NUMBER 457 SYMBOL 460 STRING 461 INTRODUCER 462 NUMBER64BIT 485 SCALEDINT 486

%left OR
%left AND
%precedence NOT
%left '+' '-' CONCATENATE
%left '*' '/'
%precedence UMINUS
%precedence COLLATE
%precedence THEN_ONLY
%precedence ELSE

%type <node> statement dml_statement select_statement select_expr query_term query_spec
%type <node> first_skip_opt distinct_opt select_list where_opt group_by_opt having_opt plan_opt
%type <node> order_by_opt for_update_opt select_item table_ref table_primary join_type
%type <node> value primary condition predicate comparison_value constant parameter
%type <node> column_ref field_name_node order_item group_item plan_expr plan_type plan_item
%type <node> plan_access relation_name insert update delete assignment update_target
%type <node> exec_procedure set_generator set_generator_value subquery
%type <node> case_expr case_else_opt aggregate function transaction_option isolation
%type <node> table_lock lock_word_opt share_word_opt committed_no_wait reserving
%type <node> simple_proc_statement proc_statement proc_block when_handler error_condition
%type <node> into_select for_select cursor_decl_opt exec_statement variable target
%type <node> null_or_value
%type <list> select_items table_refs order_items group_items plan_items alias_names
%type <list> index_names value_list assignments field_names transaction_options
%type <list> table_locks proc_statements when_handlers error_conditions targets
%type <list> case_searched_pairs case_simple_pairs
%type <str> symbol alias_opt cursor_name nonreserved
%type <num> signed_integer extract_part nulls_opt desc_opt commit_word_opt
%type <field> data_type simple_type column_type

/* The two conflicts: NO after READ COMMITTED (alone, and after ISOLATION
   LEVEL) begins either NO RECORD_VERSION or NO WAIT; shifting is right
   for both, since committed_no_wait spells the second out. */
%expect 2

%start top

%%

top
    : statement { parser->root = $1; }
    | statement ';' { parser->root = $1; }
    ;

statement
    : dml_statement
    | COMMIT commit_word_opt { $$ = N(node_commit, nullptr); }
    | COMMIT commit_word_opt RETAIN { $$ = N(node_commit, N(node_retain)); }
    | COMMIT commit_word_opt RETAIN SNAPSHOT { $$ = N(node_commit, N(node_retain)); }
    | ROLLBACK commit_word_opt { $$ = N(node_rollback); }
    | ROLLBACK commit_word_opt TO symbol { $$ = N(node_rollback_to_savepoint, $4); }
    | ROLLBACK commit_word_opt TO SAVEPOINT symbol { $$ = N(node_rollback_to_savepoint, $5); }
    | SAVEPOINT symbol { $$ = N(node_savepoint, $2); }
    | SET TRANSACTION { $$ = N(node_set_transaction, SQLP_node(parser, SqlNodeKind::node_list, {})); }
    | SET TRANSACTION transaction_options { $$ = N(node_set_transaction, L($3)); }
    | SET TRANSACTION reserving { $$ = N(node_set_transaction, L1($3)); }
    | SET TRANSACTION transaction_options reserving { $$ = N(node_set_transaction, L(SQLP_list_add($3, $4))); }
    | set_generator
    | SET STATISTICS INDEX symbol { $$ = N(node_set_statistics, $4); }
    | exec_procedure { $$ = $1; if (!$$->children()[2].node) $$->set_node(2, N(node_all_outputs)); }
    | DEBUG NUMBER { SQLP_set_debug($2); $$ = N(node_null); }
    | ddl_statement { $$ = $<node>1; }
    ;

commit_word_opt
    : %empty { $$ = 0; }
    | WORK { $$ = 1; }
    ;

dml_statement
    : select_statement
    | insert
    | update
    | delete
    ;

/* transactions */

transaction_options
    : transaction_option { $$ = SQLP_list_start($1); }
    | transaction_options transaction_option { $$ = SQLP_list_add($1, $2); }
    | committed_no_wait { $$ = SQLP_list_add(SQLP_list_start($1), NF(node_wait_mode, 2)); }
    | transaction_options committed_no_wait { $$ = SQLP_list_add(SQLP_list_add($1, $2), NF(node_wait_mode, 2)); }
    ;

/* READ COMMITTED followed by NO WAIT: the one place where NO does not
   begin NO RECORD_VERSION. */
committed_no_wait
    : READ COMMITTED NO WAIT { $$ = NF(node_isolation, 4, nullptr); }
    | ISOLATION LEVEL READ COMMITTED NO WAIT { $$ = NF(node_isolation, 4, nullptr); }
    ;

transaction_option
    : READ ONLY { $$ = NF(node_access_mode, 1); }
    | READ WRITE { $$ = NF(node_access_mode, 2); }
    | WAIT { $$ = NF(node_wait_mode, 1); }
    | NO WAIT { $$ = NF(node_wait_mode, 2); }
    | ISOLATION LEVEL isolation { $$ = $3; }
    | isolation
    ;

reserving
    : RESERVING table_locks { $$ = N(node_reserving, SQLP_reservations(parser, $2)); }
    ;

isolation
    : SNAPSHOT { $$ = NF(node_isolation, 1); }
    | SNAPSHOT TABLE STABILITY { $$ = NF(node_isolation, 2); }
    | READ COMMITTED { $$ = NF(node_isolation, 4, nullptr); }
    | READ COMMITTED RECORD_VERSION { $$ = NF(node_isolation, 4, NF(node_version_option, 1)); }
    | READ COMMITTED NO RECORD_VERSION { $$ = NF(node_isolation, 4, NF(node_version_option, 2)); }
    ;

/* Names and FOR clauses come one by one; SQLP_reservations groups the
   names before each FOR clause into one reservation. */
table_locks
    : table_lock { $$ = SQLP_list_start($1); }
    | table_locks ',' table_lock { $$ = SQLP_list_add($1, $3); }
    ;

table_lock
    : symbol { $$ = N(node_table_lock, L1($1), nullptr); }
    | symbol FOR share_word_opt lock_word_opt { $$ = N(node_table_lock, L1($1), NF(node_lock_mode, ($3 ? $3->flags : 0) | ($4 ? $4->flags : 0))); }
    ;

share_word_opt
    : %empty { $$ = nullptr; }
    | SHARED { $$ = NF(node_lock_mode, 1); }
    | PROTECTED { $$ = NF(node_lock_mode, 2); }
    ;

lock_word_opt
    : %empty { $$ = nullptr; }
    | READ { $$ = NF(node_lock_mode, 4); }
    | WRITE { $$ = NF(node_lock_mode, 8); }
    ;

/* SELECT */

select_statement
    : select_expr order_by_opt for_update_opt { $$ = N(node_select_statement, $1, $2, $3); }
    ;

select_expr
    : query_term
    | select_expr UNION query_term { $$ = SQLP_union(parser, $1, $3, false); }
    | select_expr UNION DISTINCT query_term { $$ = SQLP_union(parser, $1, $4, false); }
    | select_expr UNION ALL query_term { $$ = SQLP_union(parser, $1, $4, true); }
    ;

query_term
    : query_spec
    ;

query_spec
    : SELECT first_skip_opt distinct_opt select_list FROM table_refs where_opt group_by_opt having_opt plan_opt
        { $$ = N(node_select_expression, $2, $3, $4, L($6), $7, $8, $9, $10, nullptr, nullptr); }
    ;

first_skip_opt
    : %empty { $$ = nullptr; }
    | FIRST null_or_value { $$ = N(node_first_skip, nullptr, $2); }
    | SKIP null_or_value { $$ = N(node_first_skip, $2, nullptr); }
    | FIRST null_or_value SKIP null_or_value { $$ = N(node_first_skip, $4, $2); }
    ;

null_or_value
    : NUMBER { $$ = SQLP_integer(parser, $1); }
    | parameter
    | '(' value ')' { $$ = $2; }
    ;

distinct_opt
    : %empty { $$ = nullptr; }
    | ALL { $$ = nullptr; }
    | DISTINCT { $$ = N(node_distinct); }
    ;

select_list
    : '*' { $$ = nullptr; }
    | select_items { $$ = L($1); }
    ;

select_items
    : select_item { $$ = SQLP_list_start($1); }
    | select_items ',' select_item { $$ = SQLP_list_add($1, $3); }
    ;

select_item
    : value
    | value symbol { $$ = N(node_alias, $1, $2); }
    | value AS symbol { $$ = N(node_alias, $1, $3); }
    | symbol '.' '*' { $$ = N(node_field_name, $1, nullptr); }
    ;

table_refs
    : table_ref { $$ = SQLP_list_start($1); }
    | table_refs ',' table_ref { $$ = SQLP_list_add($1, $3); }
    ;

table_ref
    : table_primary
    | table_ref join_type JOIN table_primary ON condition { $$ = N(node_join, $1, $2, $4, $6); }
    ;

join_type
    : %empty { $$ = N(node_join_inner); }
    | INNER { $$ = N(node_join_inner); }
    | LEFT { $$ = N(node_join_left); }
    | LEFT OUTER { $$ = N(node_join_left); }
    | RIGHT { $$ = N(node_join_right); }
    | RIGHT OUTER { $$ = N(node_join_right); }
    | FULL { $$ = N(node_join_full); }
    | FULL OUTER { $$ = N(node_join_full); }
    ;

table_primary
    : symbol alias_opt { $$ = N(node_relation_name, $1, $2); }
    | symbol '(' value_list ')' alias_opt { $$ = N(node_procedure_name, $1, $5, L($3)); }
    | '(' table_ref ')' { $$ = $2; }
    ;

alias_opt
    : %empty { $$ = nullptr; }
    | symbol
    ;

where_opt
    : %empty { $$ = nullptr; }
    | WHERE condition { $$ = $2; }
    ;

group_by_opt
    : %empty { $$ = nullptr; }
    | GROUP BY group_items { $$ = L($3); }
    ;

group_items
    : group_item { $$ = SQLP_list_start($1); }
    | group_items ',' group_item { $$ = SQLP_list_add($1, $3); }
    ;

/* A bare integer is a position in the select list. */
group_item
    : value { $$ = SQLP_group_item(parser, $1); }
    ;

having_opt
    : %empty { $$ = nullptr; }
    | HAVING condition { $$ = $2; }
    ;

plan_opt
    : %empty { $$ = nullptr; }
    | PLAN plan_expr { $$ = $2; }
    ;

plan_expr
    : plan_type '(' plan_items ')' { $$ = N(node_plan, $1, L($3)); }
    ;

plan_type
    : %empty { $$ = nullptr; }
    | JOIN { $$ = nullptr; }
    | MERGE { $$ = N(node_plan_merge); }
    | SORT MERGE { $$ = N(node_plan_merge); }
    ;

plan_items
    : plan_item { $$ = SQLP_list_start($1); }
    | plan_items ',' plan_item { $$ = SQLP_list_add($1, $3); }
    ;

plan_item
    : alias_names plan_access { $$ = N(node_plan_item, L($1), $2); }
    | plan_expr
    ;

alias_names
    : symbol { $$ = SQLP_list_start($1); }
    | alias_names symbol { $$ = SQLP_list_add($1, $2); }
    ;

plan_access
    : NATURAL { $$ = N(node_plan_natural); }
    | INDEX '(' index_names ')' { $$ = N(node_plan_index, L($3)); }
    | ORDER symbol { $$ = N(node_plan_order, $2); }
    ;

index_names
    : symbol { $$ = SQLP_list_start($1); }
    | index_names ',' symbol { $$ = SQLP_list_add($1, $3); }
    ;

order_by_opt
    : %empty { $$ = nullptr; }
    | ORDER BY order_items { $$ = L($3); }
    ;

order_items
    : order_item { $$ = SQLP_list_start($1); }
    | order_items ',' order_item { $$ = SQLP_list_add($1, $3); }
    ;

order_item
    : value desc_opt nulls_opt { $$ = N(node_order_item, $1, $2 ? N(node_distinct) : nullptr, $3 ? N(node_distinct) : nullptr); }
    ;

desc_opt
    : %empty { $$ = 0; }
    | ASCENDING { $$ = 0; }
    | DESCENDING { $$ = 1; }
    ;

nulls_opt
    : %empty { $$ = 0; }
    | NULLS FIRST { $$ = 1; }
    | NULLS LAST { $$ = 0; }
    ;

for_update_opt
    : %empty { $$ = nullptr; }
    | FOR UPDATE { $$ = N(node_for_update, N(node_distinct), nullptr); }
    | FOR UPDATE OF field_names { $$ = N(node_for_update, L($4), nullptr); }
    | FOR UPDATE WITH LOCK { $$ = N(node_for_update, N(node_distinct), N(node_distinct)); }
    | FOR UPDATE OF field_names WITH LOCK { $$ = N(node_for_update, L($4), N(node_distinct)); }
    | WITH LOCK { $$ = N(node_for_update, nullptr, N(node_distinct)); }
    ;

field_names
    : field_name_node { $$ = SQLP_list_start($1); }
    | field_names ',' field_name_node { $$ = SQLP_list_add($1, $3); }
    ;

field_name_node
    : symbol { $$ = N(node_field_name, nullptr, $1); }
    ;

/* INSERT, UPDATE, DELETE */

relation_name
    : symbol { $$ = N(node_relation_name, $1, nullptr); }
    ;

insert
    : INSERT INTO relation_name VALUES '(' value_list ')' { $$ = N(node_insert, $3, nullptr, L($6), nullptr); }
    | INSERT INTO relation_name '(' field_names ')' VALUES '(' value_list ')' { $$ = N(node_insert, $3, L($5), L($9), nullptr); }
    | INSERT INTO relation_name select_expr { $$ = N(node_insert, $3, nullptr, nullptr, $4); }
    | INSERT INTO relation_name '(' field_names ')' select_expr { $$ = N(node_insert, $3, L($5), nullptr, $7); }
    ;

update
    : UPDATE symbol alias_opt SET assignments where_opt { $$ = N(node_update, N(node_relation_name, $2, $3), L($5), $6, nullptr); }
    | UPDATE symbol alias_opt SET assignments WHERE CURRENT OF cursor_name { $$ = N(node_update, N(node_relation_name, $2, $3), L($5), nullptr, $9); }
    ;

assignments
    : assignment { $$ = SQLP_list_start($1); }
    | assignments ',' assignment { $$ = SQLP_list_add($1, $3); }
    ;

assignment
    : update_target '=' value { $$ = N(node_assignment, $3, $1); }
    ;

update_target
    : symbol { $$ = N(node_field_name, nullptr, $1); }
    | symbol '.' symbol { $$ = N(node_field_name, $1, $3); }
    ;

delete
    : DELETE FROM symbol alias_opt where_opt { $$ = N(node_delete, N(node_relation_name, $3, $4), $5, nullptr); }
    | DELETE FROM symbol alias_opt WHERE CURRENT OF cursor_name { $$ = N(node_delete, N(node_relation_name, $3, $4), nullptr, $8); }
    ;

cursor_name
    : symbol
    ;

/* EXECUTE PROCEDURE, SET GENERATOR */

exec_procedure
    : EXECUTE PROCEDURE symbol { $$ = N(node_execute_procedure, $3, nullptr, nullptr); }
    | EXECUTE PROCEDURE symbol value_list { $$ = N(node_execute_procedure, $3, L($4), nullptr); }
    | EXECUTE PROCEDURE symbol '(' value_list ',' value ')' { $$ = N(node_execute_procedure, $3, L(SQLP_list_add($5, $7)), nullptr); }
    | EXECUTE PROCEDURE symbol '(' value_list ',' value ')' RETURNING_VALUES targets
        { $$ = N(node_execute_procedure, $3, L(SQLP_list_add($5, $7)), L($10)); }
    | EXECUTE PROCEDURE symbol RETURNING_VALUES targets { $$ = N(node_execute_procedure, $3, nullptr, L($5)); }
    | EXECUTE PROCEDURE symbol value_list RETURNING_VALUES targets { $$ = N(node_execute_procedure, $3, L($4), L($6)); }
    ;

set_generator
    : SET GENERATOR symbol TO set_generator_value { $$ = N(node_set_generator, $3, $5); }
    ;

set_generator_value
    : NUMBER { $$ = SQLP_integer(parser, $1); }
    | NUMBER64BIT { $$ = SQLP_literal(parser, 6, $1); }
    | '-' NUMBER { $$ = N(node_negate, SQLP_integer(parser, $2)); }
    | '-' NUMBER64BIT { $$ = N(node_negate, SQLP_literal(parser, 6, $2)); }
    ;

/* values */

value_list
    : value { $$ = SQLP_list_start($1); }
    | value_list ',' value { $$ = SQLP_list_add($1, $3); }
    ;

value
    : primary
    | value '+' value { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_add, SqlNodeKind::node_add2), {$1, $3}); }
    | value '-' value { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_subtract, SqlNodeKind::node_subtract2), {$1, $3}); }
    | value '*' value { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_multiply, SqlNodeKind::node_multiply2), {$1, $3}); }
    | value '/' value { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_divide, SqlNodeKind::node_divide2), {$1, $3}); }
    | value CONCATENATE value { $$ = N(node_concatenate, $1, $3); }
    | value COLLATE symbol { $$ = N(node_collate, $3, $1); }
    | '-' value %prec UMINUS { $$ = N(node_negate, $2); }
    | '+' value %prec UMINUS { $$ = $2; }
    ;

primary
    : column_ref
    | constant
    | parameter
    | variable
    | NULL { $$ = N(node_null); }
    | '(' value ')' { $$ = $2; }
    | subquery
    | function
    | aggregate
    | case_expr
    | USER { $$ = N(node_user_name); }
    | CURRENT_USER { $$ = N(node_user_name); }
    | CURRENT_ROLE { $$ = N(node_current_role); }
    | CURRENT_DATE { SQLP_check_datetime(parser, "DATE"); $$ = N(node_current_date); }
    | CURRENT_TIME { SQLP_check_datetime(parser, "TIME"); $$ = N(node_current_time); }
    | CURRENT_TIMESTAMP { $$ = N(node_current_timestamp); }
    | CURRENT_CONNECTION { $$ = N(node_context_variable, SQLP_integer(parser, 1)); }
    | CURRENT_TRANSACTION { $$ = N(node_context_variable, SQLP_integer(parser, 2)); }
    | VTDCODE { $$ = N(node_context_variable, SQLP_integer(parser, 3)); }
    | SQLCODE { $$ = N(node_context_variable, SQLP_integer(parser, 4)); }
    | ROW_COUNT { $$ = N(node_context_variable, SQLP_integer(parser, 5)); }
    | VALUE { $$ = N(node_domain_value); }
    | DB_KEY { $$ = N(node_dbkey, nullptr); }
    | symbol '.' DB_KEY { $$ = N(node_dbkey, $1); }
    ;

column_ref
    : symbol { $$ = N(node_field_name, nullptr, $1); }
    | symbol '.' symbol { $$ = N(node_field_name, $1, $3); }
    | symbol '[' value_list ']' { $$ = N(node_array_element, N(node_field_name, nullptr, $1), L($3)); }
    | symbol '.' symbol '[' value_list ']' { $$ = N(node_array_element, N(node_field_name, $1, $3), L($5)); }
    ;

variable
    : ':' symbol { $$ = N(node_variable_name, $2); }
    ;

parameter
    : '?' { $$ = N(node_parameter, NUM(parser->lex->next_parameter++)); }
    ;

constant
    : NUMBER { $$ = SQLP_integer(parser, $1); }
    | FLOAT_NUMBER { $$ = SQLP_literal(parser, 2, $1); }
    | NUMBER64BIT { $$ = SQLP_literal(parser, 6, $1); }
    | SCALEDINT { $$ = SQLP_literal(parser, 6, $1); }
    | STRING { $$ = SQLP_literal(parser, 0, $1); }
    | INTRODUCER STRING { $$ = SQLP_introduced(parser, $1, $2); }
    | DATE STRING { SQLP_check_datetime(parser, "DATE"); $$ = SQLP_literal(parser, 3, $2); }
    | TIME STRING { SQLP_check_datetime(parser, "TIME"); $$ = SQLP_literal(parser, 4, $2); }
    | TIMESTAMP STRING { $$ = SQLP_literal(parser, 5, $2); }
    ;

subquery
    : '(' query_spec order_by_opt ')' { $$ = $2; $$->set_node(8, $3); }
    ;

function
    : symbol '(' ')' { $$ = N(node_function_call, $1); }
    | symbol '(' value_list ')' { $$ = N(node_function_call, $1, L($3)); }
    | CAST '(' value AS data_type ')' { $$ = N(node_cast, $5, $3); }
    | UPPER '(' value ')' { $$ = N(node_upper, $3); }
    | SUBSTRING '(' value FROM NUMBER ')' { $$ = N(node_substring, $3, SQLP_integer(parser, SQLP_positive($5) - 1), SQLP_integer(parser, 32767)); }
    | SUBSTRING '(' value FROM NUMBER FOR NUMBER ')' { $$ = N(node_substring, $3, SQLP_integer(parser, SQLP_positive($5) - 1), SQLP_integer(parser, $7)); }
    | GEN_ID '(' symbol ',' value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_gen_id, SqlNodeKind::node_gen_id2), {$3, $5}); }
    | EXTRACT '(' extract_part FROM value ')' { $$ = N(node_extract, NUM($3), $5); }
    | COALESCE '(' value_list ',' value ')' { $$ = N(node_coalesce, L($3), $5); }
    | NULLIF '(' value ',' value ')'
        { $$ = N(node_searched_case, L(SQLP_list_add(SQLP_list_start(N(node_eql, $3, $5)), N(node_null))), $3); }
    ;

extract_part
    : YEAR { $$ = 0; }
    | MONTH { $$ = 1; }
    | DAY { $$ = 2; }
    | HOUR { $$ = 3; }
    | MINUTE { $$ = 4; }
    | SECOND { $$ = 5; }
    | WEEKDAY { $$ = 6; }
    | YEARDAY { $$ = 7; }
    ;

aggregate
    : COUNT '(' '*' ')' { $$ = N(node_count); }
    | COUNT '(' value ')' { $$ = N(node_count, $3); }
    | COUNT '(' ALL value ')' { $$ = N(node_count, $4); }
    | COUNT '(' DISTINCT value ')' { $$ = NF(node_count, 1, $4); }
    | SUM '(' value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_sum, SqlNodeKind::node_sum2), {$3}); }
    | SUM '(' ALL value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_sum, SqlNodeKind::node_sum2), {$4}); }
    | SUM '(' DISTINCT value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_sum, SqlNodeKind::node_sum2), {$4}, 1); }
    | AVG '(' value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_avg, SqlNodeKind::node_avg2), {$3}); }
    | AVG '(' ALL value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_avg, SqlNodeKind::node_avg2), {$4}); }
    | AVG '(' DISTINCT value ')' { $$ = SQLP_node(parser, SQLP_by_dialect(parser, SqlNodeKind::node_avg, SqlNodeKind::node_avg2), {$4}, 1); }
    | MIN '(' value ')' { $$ = N(node_min, $3); }
    | MIN '(' ALL value ')' { $$ = N(node_min, $4); }
    | MIN '(' DISTINCT value ')' { $$ = NF(node_min, 1, $4); }
    | MAX '(' value ')' { $$ = N(node_max, $3); }
    | MAX '(' ALL value ')' { $$ = N(node_max, $4); }
    | MAX '(' DISTINCT value ')' { $$ = NF(node_max, 1, $4); }
    ;

case_expr
    : CASE case_searched_pairs case_else_opt END { $$ = N(node_searched_case, L($2), $3); }
    | CASE value case_simple_pairs case_else_opt END { $$ = N(node_simple_case, $2, L($3), $4); }
    ;

case_searched_pairs
    : WHEN condition THEN value { $$ = SQLP_list_add(SQLP_list_start($2), $4); }
    | case_searched_pairs WHEN condition THEN value { $$ = SQLP_list_add(SQLP_list_add($1, $3), $5); }
    ;

case_simple_pairs
    : WHEN value THEN value { $$ = SQLP_list_add(SQLP_list_start($2), $4); }
    | case_simple_pairs WHEN value THEN value { $$ = SQLP_list_add(SQLP_list_add($1, $3), $5); }
    ;

case_else_opt
    : %empty { $$ = N(node_null); }
    | ELSE value { $$ = $2; }
    ;

/* conditions */

condition
    : predicate
    | condition OR condition { $$ = SQLP_chain(parser, &parser->or_chain, SqlNodeKind::node_or, $1, $3); }
    | condition AND condition { $$ = SQLP_chain(parser, &parser->and_chain, SqlNodeKind::node_and, $1, $3); }
    | NOT condition { $$ = N(node_not, $2); }
    | '(' condition ')' { $$ = $2; parser->or_chain = parser->and_chain = {}; }
    ;

predicate
    : value '=' value { $$ = N(node_eql, $1, $3); }
    | value NEQ value { $$ = N(node_neq, $1, $3); }
    | value '>' value { $$ = N(node_gtr, $1, $3); }
    | value GEQ value { $$ = N(node_geq, $1, $3); }
    | value NOT_LSS value { $$ = N(node_geq, $1, $3); }
    | value LEQ value { $$ = N(node_leq, $1, $3); }
    | value NOT_GTR value { $$ = N(node_leq, $1, $3); }
    | value '<' value { $$ = N(node_lss, $1, $3); }
    | value '=' ANY comparison_value { $$ = N(node_eql_any, $1, $4); }
    | value NEQ ANY comparison_value { $$ = N(node_neq_any, $1, $4); }
    | value '>' ANY comparison_value { $$ = N(node_gtr_any, $1, $4); }
    | value GEQ ANY comparison_value { $$ = N(node_geq_any, $1, $4); }
    | value NOT_LSS ANY comparison_value { $$ = N(node_geq_any, $1, $4); }
    | value LEQ ANY comparison_value { $$ = N(node_leq_any, $1, $4); }
    | value NOT_GTR ANY comparison_value { $$ = N(node_leq_any, $1, $4); }
    | value '<' ANY comparison_value { $$ = N(node_lss_any, $1, $4); }
    | value '=' SOME comparison_value { $$ = N(node_eql_any, $1, $4); }
    | value NEQ SOME comparison_value { $$ = N(node_neq_any, $1, $4); }
    | value '>' SOME comparison_value { $$ = N(node_gtr_any, $1, $4); }
    | value GEQ SOME comparison_value { $$ = N(node_geq_any, $1, $4); }
    | value NOT_LSS SOME comparison_value { $$ = N(node_geq_any, $1, $4); }
    | value LEQ SOME comparison_value { $$ = N(node_leq_any, $1, $4); }
    | value NOT_GTR SOME comparison_value { $$ = N(node_leq_any, $1, $4); }
    | value '<' SOME comparison_value { $$ = N(node_lss_any, $1, $4); }
    | value '=' ALL comparison_value { $$ = N(node_eql_all, $1, $4); }
    | value NEQ ALL comparison_value { $$ = N(node_neq_all, $1, $4); }
    | value '>' ALL comparison_value { $$ = N(node_gtr_all, $1, $4); }
    | value GEQ ALL comparison_value { $$ = N(node_geq_all, $1, $4); }
    | value NOT_LSS ALL comparison_value { $$ = N(node_geq_all, $1, $4); }
    | value LEQ ALL comparison_value { $$ = N(node_leq_all, $1, $4); }
    | value NOT_GTR ALL comparison_value { $$ = N(node_leq_all, $1, $4); }
    | value '<' ALL comparison_value { $$ = N(node_lss_all, $1, $4); }
    | value BETWEEN value AND value { $$ = N(node_between, $1, $3, $5); }
    | value NOT BETWEEN value AND value { $$ = N(node_not, N(node_between, $1, $4, $6)); }
    | value LIKE value { $$ = N(node_like, $1, $3); }
    | value LIKE value ESCAPE value { $$ = N(node_like, $1, $3, $5); }
    | value NOT LIKE value { $$ = N(node_not, N(node_like, $1, $4)); }
    | value NOT LIKE value ESCAPE value { $$ = N(node_not, N(node_like, $1, $4, $6)); }
    | value IN '(' value_list ')' { $$ = N(node_eql_any, $1, L($4)); }
    | value IN '(' select_expr ')' { $$ = N(node_eql_any, $1, $4); }
    | value NOT IN '(' value_list ')' { $$ = N(node_not, N(node_eql_any, $1, L($5))); }
    | value NOT IN '(' select_expr ')' { $$ = N(node_not, N(node_eql_any, $1, $5)); }
    | value IS NULL { $$ = N(node_missing, $1); }
    | value IS NOT NULL { $$ = N(node_not, N(node_missing, $1)); }
    | value CONTAINING value { $$ = N(node_containing, $1, $3); }
    | value NOT CONTAINING value { $$ = N(node_not, N(node_containing, $1, $4)); }
    | value STARTING value { $$ = N(node_starting, $1, $3); }
    | value STARTING WITH value { $$ = N(node_starting, $1, $4); }
    | value NOT STARTING value { $$ = N(node_not, N(node_starting, $1, $4)); }
    | value NOT STARTING WITH value { $$ = N(node_not, N(node_starting, $1, $5)); }
    | EXISTS '(' select_expr ')' { $$ = N(node_exists, $3); }
    | SINGULAR '(' select_expr ')' { $$ = N(node_singular, $3); }
    | INSERTING { $$ = N(node_eql, N(node_context_variable, SQLP_integer(parser, 6)), SQLP_integer(parser, 1)); }
    | UPDATING { $$ = N(node_eql, N(node_context_variable, SQLP_integer(parser, 6)), SQLP_integer(parser, 2)); }
    | DELETING { $$ = N(node_eql, N(node_context_variable, SQLP_integer(parser, 6)), SQLP_integer(parser, 3)); }
    ;

comparison_value
    : '(' select_expr ')' { $$ = $2; }
    ;

/* names */

symbol
    : SYMBOL
    | nonreserved
    ;

nonreserved
    : ACTION | CASCADE | FREE_IT | RESTRICT | ROLE | TYPE | BREAK | DESCRIPTOR | LAST | LEAVE
    | WEEKDAY | YEARDAY | KEY | DAY | HOUR | MINUTE | MONTH | SECOND | YEAR | SIZE | STATEMENT
    | ADMIN | AUTO | MANUAL | OPTION | LENGTH | PAGES | PAGE | NAMES | PASSWORD | MESSAGE | DEBUG
    ;

/* data types */

data_type
    : simple_type
    | simple_type CHARACTER SET symbol { $$ = $1; SQLP_charset($1, $4); }
    ;

simple_type
    : SMALLINT { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_SMALLINT, 2); }
    | INTEGER { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_INTEGER, 4); }
    | INT { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_INTEGER, 4); }
    | BIGINT { $$ = SQLP_field(nullptr); SQLP_type_bigint(parser, $$); }
    | FLOAT { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_FLOAT, 4); }
    | FLOAT '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_float($$, SQLP_positive($3)); }
    | REAL { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_FLOAT, 4); }
    | DOUBLE PRECISION { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_DOUBLE, 8); }
    | DATE { $$ = SQLP_field(nullptr); SQLP_type_date(parser, $$); }
    | TIME { $$ = SQLP_field(nullptr); SQLP_type_time(parser, $$); }
    | TIMESTAMP { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_TIMESTAMP, 8); }
    | NUMERIC { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, 9, 0); }
    | NUMERIC '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, $3, 0); }
    | NUMERIC '(' NUMBER ',' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, $3, $5); }
    | DECIMAL { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, 9, 0); }
    | DECIMAL '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, $3, 0); }
    | DECIMAL '(' NUMBER ',' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, $3, $5); }
    | DEC '(' NUMBER ',' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_numeric(parser, $$, $3, $5); }
    | CHAR { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, 1, false); }
    | CHAR '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, $3, false); }
    | CHARACTER { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, 1, false); }
    | CHARACTER '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, $3, false); }
    | VARCHAR '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_VARCHAR, $3, false); }
    | CHARACTER VARYING '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_VARCHAR, $4, false); }
    | CHAR VARYING '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_VARCHAR, $4, false); }
    | CSTRING '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CSTRING, $3, false); }
    | NCHAR { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, 1, true); }
    | NCHAR '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, $3, true); }
    | NATIONAL CHARACTER '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, $4, true); }
    | NATIONAL CHAR '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_CHAR, $4, true); }
    | NCHAR VARYING '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_VARCHAR, $4, true); }
    | NATIONAL CHARACTER VARYING '(' NUMBER ')' { $$ = SQLP_field(nullptr); SQLP_type_text($$, DT_VARCHAR, $5, true); }
    | BLOB blob_subtype_opt { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_BLOB, 8); SQLP_blob($$, $<num>2, 80); }
    | BLOB blob_subtype_opt SEGMENT SIZE NUMBER { $$ = SQLP_field(nullptr); SQLP_type_simple($$, DT_BLOB, 8); SQLP_blob($$, $<num>2, SQLP_ushort($5)); }
    ;

blob_subtype_opt
    : %empty { $<num>$ = 0; }
    | SUB_TYPE signed_integer { $<num>$ = SQLP_short($2); }
    ;

signed_integer
    : NUMBER
    | '-' NUMBER { $$ = -$2; }
    ;

/* procedures and triggers */

proc_block
    : BEGIN proc_statements END { $$ = N(node_block, L($2), nullptr); }
    | BEGIN END { $$ = N(node_block, SQLP_node(parser, SqlNodeKind::node_list, {}), nullptr); }
    | BEGIN proc_statements when_handlers END { $$ = N(node_block, L($2), L($3)); }
    ;

proc_statements
    : proc_statement { $$ = SQLP_list_start($1); }
    | proc_statements proc_statement { $$ = SQLP_list_add($1, $2); }
    ;

proc_statement
    : simple_proc_statement ';'
    | proc_block
    | IF '(' condition ')' THEN proc_statement %prec THEN_ONLY { $$ = N(node_if, $3, $6, nullptr); }
    | IF '(' condition ')' THEN proc_statement ELSE proc_statement { $$ = N(node_if, $3, $6, $8); }
    | WHILE '(' condition ')' DO proc_statement { $$ = N(node_while, $3, $6, nullptr); }
    | for_select
    | FOR EXECUTE STATEMENT value INTO targets DO proc_statement { $$ = N(node_execute_statement_into, $4, $8, L($6)); }
    ;

simple_proc_statement
    : symbol '=' value { $$ = N(node_assignment, $3, N(node_variable_name, $1)); }
    | symbol '.' symbol '=' value { $$ = N(node_assignment, $5, N(node_field_name, $1, $3)); }
    | insert
    | update
    | delete
    | into_select
    | exec_procedure
    | exec_statement
    | SUSPEND { $$ = N(node_suspend, nullptr); }
    | EXIT { $$ = N(node_exit); }
    | BREAK { $$ = N(node_leave, nullptr, nullptr); }
    | LEAVE { $$ = N(node_leave, nullptr, nullptr); }
    | POST_EVENT value { $$ = N(node_post_event, $2, nullptr); }
    | POST_EVENT value ',' value { $$ = N(node_post_event, $2, $4); }
    | EXCEPTION { $$ = N(node_raise_exception, nullptr, nullptr); }
    | EXCEPTION symbol { $$ = N(node_raise_exception, $2, nullptr); }
    | EXCEPTION symbol value { $$ = N(node_raise_exception, $2, $3); }
    ;

into_select
    : select_expr INTO targets { $$ = N(node_for_select, N(node_select_statement, $1, nullptr, nullptr), L($3), nullptr, nullptr, nullptr); }
    ;

for_select
    : FOR select_expr INTO targets cursor_decl_opt DO proc_statement
        { $$ = N(node_for_select, N(node_select_statement, $2, nullptr, nullptr), L($4), $5, $7, nullptr); }
    ;

cursor_decl_opt
    : %empty { $$ = nullptr; }
    | AS CURSOR symbol { $$ = N(node_cursor_declaration, $3, nullptr, nullptr); }
    ;

exec_statement
    : EXECUTE STATEMENT value { $$ = N(node_execute_statement, $3); }
    | EXECUTE STATEMENT value INTO targets { $$ = N(node_execute_statement_into, $3, nullptr, L($5)); }
    ;

targets
    : target { $$ = SQLP_list_start($1); }
    | targets ',' target { $$ = SQLP_list_add($1, $3); }
    ;

target
    : variable
    | symbol { $$ = N(node_variable_name, $1); }
    | symbol '.' symbol { $$ = N(node_field_name, $1, $3); }
    ;

when_handlers
    : when_handler { $$ = SQLP_list_start($1); }
    | when_handlers when_handler { $$ = SQLP_list_add($1, $2); }
    ;

when_handler
    : WHEN error_conditions DO proc_statement { $$ = N(node_when_handler, L($2), $4); }
    ;

error_conditions
    : error_condition { $$ = SQLP_list_start($1); }
    | error_conditions ',' error_condition { $$ = SQLP_list_add($1, $3); }
    ;

error_condition
    : SQLCODE signed_integer { $$ = N(node_error_sqlcode, NUM($2)); }
    | VTDCODE symbol { $$ = N(node_error_vtdcode, $2); }
    | EXCEPTION symbol { $$ = N(node_error_exception, $2); }
    | ANY { $$ = N(node_error_any); }
    ;

/* data definition */

ddl_statement
    : CREATE DATABASE STRING db_options_opt db_clauses_opt { $<node>$ = N(node_define_database, $3, $<node>4, $<node>5); }
    | ALTER DATABASE alter_db_clauses { $<node>$ = N(node_alter_database, L($<list>3)); }
    | CREATE TABLE symbol external_opt '(' table_elements ')' { $<node>$ = N(node_create_table, N(node_relation_name, $3, nullptr), L($<list>6), $<str>4); }
    | RECREATE TABLE symbol external_opt '(' table_elements ')' { $<node>$ = N(node_recreate_table, N(node_relation_name, $3, nullptr), L($<list>6), $<str>4); }
    | ALTER TABLE symbol alter_clauses { $<node>$ = N(node_alter_table, N(node_relation_name, $3, nullptr), L($<list>4)); }
    | DROP TABLE symbol { $<node>$ = N(node_drop_table, $3); }
    | CREATE unique_opt desc_marker_opt INDEX symbol ON symbol '(' field_names ')'
        { $<node>$ = N(node_create_index, $<node>2, $<node>3, $5, N(node_relation_name, $7, nullptr), L($9)); }
    | ALTER INDEX symbol ACTIVE { $<node>$ = N(node_alter_index, N(node_index_active, $3)); }
    | ALTER INDEX symbol INACTIVE { $<node>$ = N(node_alter_index, N(node_index_inactive, $3)); }
    | DROP INDEX symbol { $<node>$ = N(node_drop_index, $3); }
    | CREATE VIEW symbol view_columns_opt as_mark select_expr check_option_opt
        { $<node>$ = N(node_create_view, $3, $<node>4, $6, $<node>7, SQLP_source(parser, $<mark>5, LA)); }
    | RECREATE VIEW symbol view_columns_opt as_mark select_expr check_option_opt
        { $<node>$ = N(node_recreate_view, $3, $<node>4, $6, $<node>7, SQLP_source(parser, $<mark>5, LA)); }
    | DROP VIEW symbol { $<node>$ = N(node_drop_view, $3); }
    | CREATE PROCEDURE procedure_definition { $<node>$ = SQLP_retag($<node>3, SqlNodeKind::node_create_procedure); }
    | ALTER PROCEDURE procedure_definition { $<node>$ = SQLP_retag($<node>3, SqlNodeKind::node_alter_procedure); }
    | RECREATE PROCEDURE procedure_definition { $<node>$ = SQLP_retag($<node>3, SqlNodeKind::node_recreate_procedure); }
    | CREATE OR ALTER PROCEDURE procedure_definition { $<node>$ = SQLP_retag($<node>5, SqlNodeKind::node_create_or_alter_procedure); }
    | DROP PROCEDURE symbol { $<node>$ = N(node_drop_procedure, $3); }
    | CREATE TRIGGER trigger_definition { $<node>$ = SQLP_retag($<node>3, SqlNodeKind::node_create_trigger); }
    | CREATE OR ALTER TRIGGER trigger_definition { $<node>$ = SQLP_retag($<node>5, SqlNodeKind::node_create_or_alter_trigger); }
    | ALTER TRIGGER symbol trigger_active_opt trigger_type_opt trigger_position_opt trigger_body_opt
        { $<node>$ = N(node_alter_trigger, $3, nullptr, $<node>4, $<node>5, $<node>6,
                       $<node>7 ? $<node>7->children()[0].node : nullptr, $<node>7 ? $<node>7->children()[1].string : nullptr, nullptr, nullptr); }
    | DROP TRIGGER symbol { $<node>$ = N(node_drop_trigger, $3); }
    | CREATE DOMAIN symbol as_opt column_type domain_default_opt domain_constraints_opt collate_opt
        { $5->name = $3; $<node>$ = N(node_create_domain, $5, $<node>6 ? $<node>6->children()[0].node : nullptr,
                                        $<node>6 ? $<node>6->children()[1].string : nullptr, $<node>7, $<str>8); }
    | ALTER DOMAIN symbol domain_alterations { $<node>$ = N(node_alter_domain, N(node_field_name, nullptr, $3), L($<list>4)); }
    | DROP DOMAIN symbol { $<node>$ = N(node_drop_domain, $3); }
    | CREATE EXCEPTION symbol STRING { $<node>$ = N(node_create_exception, $3, $4); }
    | ALTER EXCEPTION symbol STRING { $<node>$ = N(node_alter_exception, $3, $4); }
    | DROP EXCEPTION symbol { $<node>$ = N(node_drop_exception, $3); }
    | CREATE GENERATOR symbol { $<node>$ = N(node_create_generator, $3); }
    | DROP GENERATOR symbol { $<node>$ = N(node_drop_generator, $3); }
    | CREATE ROLE symbol { $<node>$ = N(node_create_role, $3); }
    | DROP ROLE symbol { $<node>$ = N(node_drop_role, $3); }
    | DECLARE FILTER symbol INPUT_TYPE signed_integer OUTPUT_TYPE signed_integer ENTRY_POINT STRING MODULE_NAME STRING
        { $<node>$ = N(node_declare_filter, $3, SQLP_integer(parser, SQLP_short($5)), SQLP_integer(parser, SQLP_short($7)), $9, $11); }
    | DROP FILTER symbol { $<node>$ = N(node_drop_filter, $3); }
    | DECLARE EXTERNAL FUNCTION symbol function_arguments_opt RETURNS function_return ENTRY_POINT STRING MODULE_NAME STRING
        { $<node>$ = N(node_declare_function, $4, $9, $11, $<node>5, $<node>7); }
    | DROP EXTERNAL FUNCTION symbol { $<node>$ = N(node_drop_function, $4); }
    | CREATE SHADOW NUMBER manual_opt conditional_opt STRING file_length_opt secondary_files_opt
        { $<node>$ = N(node_create_shadow, NUM(SQLP_positive($3)), SQLP_integer(parser, $<num>4), SQLP_integer(parser, $<num>5), $6, NUM($<num>7), $<node>8); }
    | DROP SHADOW NUMBER { $<node>$ = N(node_drop_shadow, NUM(SQLP_positive($3))); }
    | GRANT privileges ON table_object TO grantees grant_option_opt { $<node>$ = N(node_grant, $<node>2, $<node>4, L($<list>6), $<node>7); }
    | GRANT EXECUTE ON PROCEDURE symbol TO grantees grant_option_opt { $<node>$ = N(node_grant, N(node_execute_privilege), N(node_procedure_object, $5), L($<list>7), $<node>8); }
    | GRANT role_names TO grantees admin_option_opt { $<node>$ = N(node_grant, L($<list>2), L($<list>4), nullptr, $<node>5); }
    | REVOKE grant_option_for_opt privileges ON table_object FROM grantees { $<node>$ = N(node_revoke, $<node>3, $<node>5, L($<list>7), $<node>2); }
    | REVOKE grant_option_for_opt EXECUTE ON PROCEDURE symbol FROM grantees { $<node>$ = N(node_revoke, N(node_execute_privilege), N(node_procedure_object, $6), L($<list>8), $<node>2); }
    | REVOKE role_names FROM grantees { $<node>$ = N(node_revoke, L($<list>2), L($<list>4), nullptr, nullptr); }
    ;

db_options_opt
    : %empty { $<node>$ = nullptr; }
    | db_options { $<node>$ = L($<list>1); }
    ;

db_options
    : db_option { $<list>$ = SQLP_list_start($<node>1); }
    | db_options db_option { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

db_option
    : PAGE_SIZE equals_opt NUMBER { $<node>$ = N(node_page_size, NUM($3)); }
    | LENGTH equals_opt NUMBER page_word_opt { $<node>$ = N(node_file_length, NUM($3)); }
    | USER STRING { $<node>$ = N(node_user_name, $2); }
    | PASSWORD STRING { $<node>$ = N(node_password, $2); }
    | SET NAMES STRING { $<node>$ = N(node_set_names, $3); }
    ;

db_clauses_opt
    : %empty { $<node>$ = nullptr; }
    | db_clauses { $<node>$ = L($<list>1); }
    ;

db_clauses
    : db_clause { $<list>$ = SQLP_list_splice(nullptr, $<node>1); }
    | db_clauses db_clause { $<list>$ = SQLP_list_splice($<list>1, $<node>2); }
    ;

db_clause
    : secondary_file
    | log_definition
    | log_parameter
    | DEFAULT CHARACTER SET symbol { $<node>$ = N(node_default_charset, $4); }
    ;

alter_db_clauses
    : alter_db_clause { $<list>$ = SQLP_list_splice(nullptr, $<node>1); }
    | alter_db_clauses alter_db_clause { $<list>$ = SQLP_list_splice($<list>1, $<node>2); }
    ;

alter_db_clause
    : ADD secondary_file { $<node>$ = $<node>2; }
    | ADD log_definition { $<node>$ = $<node>2; }
    | DROP LOGFILE { $<node>$ = N(node_drop_log); }
    | SET log_parameter { $<node>$ = $<node>2; }
    | log_parameter
    ;

/* LOGFILE 'name' [SIZE n] [RAW_PARTITIONS]; LOGFILE ('a' [SIZE n], ...)
   [OVERFLOW 'name' [SIZE n]]; LOGFILE BASE_NAME for the default log. */
log_definition
    : LOGFILE log_file { SQLP_check_log(parser, $<file>2, false); $<node>$ = N(node_log_file, $<file>2); }
    | LOGFILE BASE_NAME { SqlFileDescription* file = SQLP_file(nullptr); file->flags = kSqlLogDefault;
                          SQLP_check_log(parser, file, false); $<node>$ = N(node_log_file, file); }
    | LOGFILE '(' log_files ')' log_overflow_opt
        { SqlListBuilder* files = $<list>3;
          for (SqlListCell* cell = files->head; cell; cell = cell->next) {
              auto* node = static_cast<SqlNode*>(cell->value.pointer);
              auto* file = static_cast<SqlFileDescription*>(node->children()[0].record);
              file->flags |= kSqlLogSeries;
              SQLP_check_log(parser, file, true);
              parser->log_defined = false;
          }
          parser->log_defined = true;
          if ($<node>5)
              SQLP_list_add(files, $<node>5);
          $<node>$ = L(files); }
    ;

log_files
    : log_file { $<list>$ = SQLP_list_start(N(node_log_file, $<file>1)); }
    | log_files ',' log_file { $<list>$ = SQLP_list_add($<list>1, N(node_log_file, $<file>3)); }
    ;

log_overflow_opt
    : %empty { $<node>$ = nullptr; }
    | OVERFLOW log_file { $<file>2->flags |= kSqlLogOverflow; $<node>$ = N(node_log_file, $<file>2); }
    ;

log_file
    : STRING log_size_opt raw_opt { $<file>$ = SQLP_file($1); $<file>$->length = static_cast<int32_t>($<num>2); $<file>$->flags = static_cast<uint16_t>($<num>3); }
    ;

log_size_opt
    : %empty { $<num>$ = 0; }
    | SIZE equals_opt NUMBER { $<num>$ = $3; }
    ;

raw_opt
    : %empty { $<num>$ = 0; }
    | RAW_PARTITIONS { $<num>$ = kSqlLogRawPartitions; }
    ;

log_parameter
    : GROUP_COMMIT_WAIT_TIME equals_opt NUMBER { $<node>$ = N(node_group_commit_wait, NUM($3)); }
    | CHECK_POINT_LENGTH equals_opt NUMBER { $<node>$ = N(node_check_point_length, NUM($3)); }
    | NUM_LOG_BUFFERS equals_opt NUMBER { $<node>$ = N(node_num_log_buffers, NUM($3)); }
    | LOG_BUFFER_SIZE equals_opt NUMBER { $<node>$ = N(node_log_buffer_size, NUM($3)); }
    ;

as_mark
    : AS { $<mark>$ = SQLP_after_last(parser, LA); }
    ;

as_opt
    : %empty
    | AS
    ;

external_opt
    : %empty { $<str>$ = nullptr; }
    | EXTERNAL STRING { $<str>$ = $2; }
    | EXTERNAL FILE STRING { $<str>$ = $3; }
    ;

table_elements
    : table_element { $<list>$ = SQLP_list_start($<node>1); }
    | table_elements ',' table_element { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

table_element
    : column_definition
    | table_constraint
    ;

column_definition
    : symbol column_type default_opt column_constraints_opt collate_opt
        { $2->name = $1; $<node>$ = N(node_column_definition, $2, $<node>3 ? $<node>3->children()[0].node : nullptr,
                                         $<node>3 ? $<node>3->children()[1].string : nullptr,
                                         SQLP_column_constraints(parser, $1, $<node>4), $<str>5, nullptr, nullptr); }
    | symbol symbol default_opt column_constraints_opt collate_opt
        { SqlField* field = SQLP_field($1); $<node>$ = N(node_column_definition, field, $<node>3 ? $<node>3->children()[0].node : nullptr,
                                         $<node>3 ? $<node>3->children()[1].string : nullptr,
                                         SQLP_column_constraints(parser, $1, $<node>4), $<str>5,
                                         N(node_column_definition, N(node_field_name, nullptr, $2)), nullptr); }
    | symbol COMPUTED by_opt '(' start_mark value ')'
        { SqlField* field = SQLP_field($1); SQLP_set_computed(field);
          $<node>$ = N(node_column_definition, field, nullptr, nullptr, nullptr, nullptr, nullptr,
                       N(node_computed, $6, SQLP_source(parser, $<mark>5, LA))); }
    ;

/* An array column or domain: its bounds after the type, [upper] for
   1:upper; the bounds a list of integers, lower and upper of each
   dimension in turn. */
column_type
    : data_type
    | data_type '[' array_dimensions ']' { $$ = $1; SQLP_array($1, L($<list>3)); }
    ;

array_dimensions
    : array_dimension { $<list>$ = SQLP_list_start(NUM($<num>1 >> 32)); SQLP_list_add($<list>$, NUM(static_cast<int32_t>($<num>1))); }
    | array_dimensions ',' array_dimension
        { $<list>$ = SQLP_list_add(SQLP_list_add($<list>1, NUM($<num>3 >> 32)), NUM(static_cast<int32_t>($<num>3))); }
    ;

array_dimension
    : signed_integer { $<num>$ = SQLP_bounds(1, $1); }
    | signed_integer ':' signed_integer { $<num>$ = SQLP_bounds($1, $3); }
    ;

by_opt
    : %empty
    | BY
    ;

start_mark
    : %empty { $<mark>$ = SQLP_last_start(parser, LA); }
    ;

default_opt
    : %empty { $<node>$ = nullptr; }
    | DEFAULT start_mark default_value { $<node>$ = N(node_set_default, $<node>3, SQLP_source(parser, $<mark>2, LA)); }
    ;

/* A default is a literal, NULL, USER or a current date or time: a value
   with operators or COLLATE would take the column's COLLATE clause. */
default_value
    : constant { $<node>$ = $1; }
    | '-' constant { $<node>$ = N(node_negate, $2); }
    | NULL { $<node>$ = N(node_null); }
    | USER { $<node>$ = N(node_user_name); }
    | CURRENT_USER { $<node>$ = N(node_user_name); }
    | CURRENT_ROLE { $<node>$ = N(node_current_role); }
    | CURRENT_DATE { SQLP_check_datetime(parser, "DATE"); $<node>$ = N(node_current_date); }
    | CURRENT_TIME { SQLP_check_datetime(parser, "TIME"); $<node>$ = N(node_current_time); }
    | CURRENT_TIMESTAMP { $<node>$ = N(node_current_timestamp); }
    | parameter { $<node>$ = $1; }
    ;

domain_default_opt
    : default_opt
    ;

collate_opt
    : %empty { $<str>$ = nullptr; }
    | COLLATE symbol { $<str>$ = $2; }
    ;

column_constraints_opt
    : %empty { $<node>$ = nullptr; }
    | column_constraints { $<node>$ = L($<list>1); }
    ;

column_constraints
    : column_constraint { $<list>$ = SQLP_list_start($<node>1); }
    | column_constraints column_constraint { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

column_constraint
    : constraint_name_opt column_constraint_body { $<node>$ = N(node_constraint, $<str>1, $<node>2); }
    ;

constraint_name_opt
    : %empty { $<str>$ = nullptr; }
    | CONSTRAINT symbol { $<str>$ = $2; }
    ;

column_constraint_body
    : NOT NULL { $<node>$ = N(node_null, nullptr); }
    | UNIQUE index_clause_opt { $<node>$ = N(node_unique, nullptr, $<node>2); }
    | PRIMARY KEY index_clause_opt { $<node>$ = N(node_primary_key, nullptr, $<node>3); }
    | REFERENCES symbol column_list_opt ref_actions_opt index_clause_opt
        { $<node>$ = N(node_foreign_key, nullptr, N(node_relation_name, $2, nullptr), $<node>3, $<node>4, $<node>5); }
    | check_constraint
    ;

check_constraint
    : check_mark '(' condition ')'
        { $<node>$ = N(node_check_constraint, SQLP_text(""), nullptr, nullptr, nullptr, $3, nullptr, SQLP_source(parser, $<mark>1, LA), nullptr, nullptr); }
    ;

check_mark
    : CHECK { $<mark>$ = SQLP_last_start(parser, LA); }
    ;

table_constraint
    : constraint_name_opt table_constraint_body { $<node>$ = N(node_constraint, $<str>1, $<node>2); }
    ;

table_constraint_body
    : UNIQUE '(' field_names ')' index_clause_opt { $<node>$ = N(node_unique, L($3), $<node>5); }
    | PRIMARY KEY '(' field_names ')' index_clause_opt { $<node>$ = N(node_primary_key, L($4), $<node>6); }
    | FOREIGN KEY '(' field_names ')' REFERENCES symbol column_list_opt ref_actions_opt index_clause_opt
        { $<node>$ = N(node_foreign_key, L($4), N(node_relation_name, $7, nullptr), $<node>8, $<node>9, $<node>10); }
    | check_constraint
    ;

column_list_opt
    : %empty { $<node>$ = nullptr; }
    | '(' field_names ')' { $<node>$ = L($2); }
    ;

index_clause_opt
    : %empty { $<node>$ = N(node_create_index, nullptr, nullptr, nullptr, nullptr, nullptr); }
    | USING desc_marker_opt INDEX symbol { $<node>$ = N(node_create_index, nullptr, $<node>2, $4, nullptr, nullptr); }
    ;

ref_actions_opt
    : %empty { $<node>$ = nullptr; }
    | ON UPDATE ref_action { $<node>$ = N(node_ref_actions, $<node>3, nullptr); }
    | ON DELETE ref_action { $<node>$ = N(node_ref_actions, nullptr, $<node>3); }
    | ON UPDATE ref_action ON DELETE ref_action { $<node>$ = N(node_ref_actions, $<node>3, $<node>6); }
    | ON DELETE ref_action ON UPDATE ref_action { $<node>$ = N(node_ref_actions, $<node>6, $<node>3); }
    ;

ref_action
    : CASCADE { $<node>$ = NF(node_ref_action, 1); }
    | SET DEFAULT { $<node>$ = NF(node_ref_action, 2); }
    | SET NULL { $<node>$ = NF(node_ref_action, 4); }
    | NO ACTION { $<node>$ = NF(node_ref_action, 8); }
    ;

unique_opt
    : %empty { $<node>$ = nullptr; }
    | UNIQUE { $<node>$ = N(node_distinct); }
    ;

desc_marker_opt
    : %empty { $<node>$ = nullptr; }
    | ASCENDING { $<node>$ = nullptr; }
    | DESCENDING { $<node>$ = N(node_distinct); }
    ;

alter_clauses
    : alter_clause { $<list>$ = SQLP_list_start($<node>1); }
    | alter_clauses ',' alter_clause { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

alter_clause
    : ADD column_definition { $<node>$ = $<node>2; }
    | ADD table_constraint { $<node>$ = $<node>2; }
    | DROP symbol drop_behaviour { $<node>$ = N(node_drop_column, N(node_field_name, nullptr, $2), $<node>3); }
    | DROP CONSTRAINT symbol { $<node>$ = N(node_drop_constraint, $3); }
    | ALTER column_opt symbol TO symbol { $<node>$ = N(node_rename_column, N(node_field_name, nullptr, $3), N(node_field_name, nullptr, $5)); }
    | ALTER column_opt symbol TYPE data_type { $5->name = $3; $<node>$ = N(node_alter_column_type, $5, nullptr, nullptr); }
    | ALTER column_opt symbol TYPE symbol
        { $<node>$ = N(node_alter_column_type, SQLP_field($3), nullptr, N(node_column_definition, N(node_field_name, nullptr, $5))); }
    | ALTER column_opt symbol POSITION NUMBER { $<node>$ = N(node_column_position, N(node_field_name, nullptr, $3), SQLP_integer(parser, SQLP_positive($5))); }
    ;

column_opt
    : %empty
    | COLUMN
    ;

drop_behaviour
    : %empty { $<node>$ = N(node_restrict); }
    | RESTRICT { $<node>$ = N(node_restrict); }
    | CASCADE { $<node>$ = N(node_cascade); }
    ;

view_columns_opt
    : %empty { $<node>$ = nullptr; }
    | '(' field_names ')' { $<node>$ = L($2); }
    ;

check_option_opt
    : %empty { $<node>$ = nullptr; }
    | WITH CHECK OPTION { $<node>$ = N(node_distinct); }
    ;

domain_constraints_opt
    : %empty { $<node>$ = nullptr; }
    | domain_constraints { $<node>$ = L($<list>1); }
    ;

domain_constraints
    : domain_constraint { $<list>$ = SQLP_list_start($<node>1); }
    | domain_constraints domain_constraint { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

domain_constraint
    : NOT NULL { $<node>$ = N(node_constraint, nullptr, N(node_null, nullptr)); }
    | check_constraint { $<node>$ = N(node_constraint, nullptr, $<node>1); }
    ;

domain_alterations
    : domain_alteration { $<list>$ = SQLP_list_start($<node>1); }
    | domain_alterations domain_alteration { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

domain_alteration
    : SET DEFAULT start_mark default_value { $<node>$ = N(node_set_default, $<node>4, SQLP_source(parser, $<mark>3, LA)); }
    | DROP DEFAULT { $<node>$ = N(node_drop_default); }
    | ADD check_constraint { $<node>$ = $<node>2; }
    | ADD CONSTRAINT check_constraint { $<node>$ = $<node>3; }
    | DROP CONSTRAINT { $<node>$ = N(node_drop_constraint, nullptr); }
    | TO symbol { $<node>$ = N(node_field_name, nullptr, $2); }
    | TYPE data_type { $<node>$ = N(node_alter_domain_type, $2); }
    ;

procedure_definition
    : symbol proc_inputs_opt proc_outputs_opt as_mark proc_locals_opt proc_block
        { $<node>$ = N(node_create_procedure, $1, $<node>2, $<node>3, $<node>5, $6, SQLP_source(parser, $<mark>4, LA), nullptr); }
    ;

proc_inputs_opt
    : %empty { $<node>$ = nullptr; }
    | '(' proc_parameters ')' { $<node>$ = L($<list>2); }
    ;

proc_outputs_opt
    : %empty { $<node>$ = nullptr; }
    | RETURNS '(' proc_parameters ')' { $<node>$ = L($<list>3); }
    ;

proc_parameters
    : proc_parameter { $<list>$ = SQLP_list_start($<node>1); }
    | proc_parameters ',' proc_parameter { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

proc_parameter
    : symbol data_type { $2->name = $1; $<node>$ = N(node_column_definition, $2); }
    ;

proc_locals_opt
    : %empty { $<node>$ = nullptr; }
    | proc_locals { $<node>$ = L($<list>1); }
    ;

proc_locals
    : proc_local { $<list>$ = SQLP_list_start($<node>1); }
    | proc_locals proc_local { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

proc_local
    : DECLARE VARIABLE symbol data_type ';' { $4->name = $3; $<node>$ = N(node_column_definition, $4, nullptr); }
    | DECLARE VARIABLE symbol data_type '=' value ';' { $4->name = $3; $<node>$ = N(node_column_definition, $4, $6); }
    | DECLARE VARIABLE symbol data_type DEFAULT value ';' { $4->name = $3; $<node>$ = N(node_column_definition, $4, $6); }
    ;

trigger_definition
    : symbol FOR symbol trigger_active_opt trigger_type trigger_position_opt as_mark proc_locals_opt proc_block
        { $<node>$ = N(node_create_trigger, $1, $3, $<node>4, $<node>5, $<node>6,
                       SQLP_trigger_body(parser, $<node>8, $9), SQLP_source(parser, $<mark>7, LA), nullptr, nullptr); }
    ;

trigger_body_opt
    : %empty { $<node>$ = nullptr; }
    | as_mark proc_locals_opt proc_block
        { $<node>$ = N(node_alias, SQLP_trigger_body(parser, $<node>2, $3), SQLP_source(parser, $<mark>1, LA)); }
    ;

trigger_active_opt
    : %empty { $<node>$ = nullptr; }
    | ACTIVE { $<node>$ = SQLP_integer(parser, 0); }
    | INACTIVE { $<node>$ = SQLP_integer(parser, 1); }
    ;

trigger_type_opt
    : %empty { $<node>$ = nullptr; }
    | trigger_type
    ;

trigger_type
    : BEFORE INSERT { $<node>$ = SQLP_integer(parser, 1); }
    | AFTER INSERT { $<node>$ = SQLP_integer(parser, 2); }
    | BEFORE UPDATE { $<node>$ = SQLP_integer(parser, 3); }
    | AFTER UPDATE { $<node>$ = SQLP_integer(parser, 4); }
    | BEFORE DELETE { $<node>$ = SQLP_integer(parser, 5); }
    | AFTER DELETE { $<node>$ = SQLP_integer(parser, 6); }
    ;

trigger_position_opt
    : %empty { $<node>$ = nullptr; }
    | POSITION NUMBER { $<node>$ = SQLP_integer(parser, SQLP_short($2)); }
    ;

function_arguments_opt
    : %empty { $<node>$ = nullptr; }
    | function_arguments { $<node>$ = L($<list>1); }
    ;

function_arguments
    : function_argument { $<list>$ = SQLP_list_start($<node>1); }
    | function_arguments ',' function_argument { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

function_argument
    : data_type { $<node>$ = N(node_function_argument, $1, nullptr); }
    | data_type BY DESCRIPTOR { $<node>$ = N(node_function_argument, $1, SQLP_integer(parser, 2)); }
    ;

function_return
    : data_type { $<node>$ = N(node_function_return, $1, SQLP_integer(parser, 1)); }
    | data_type BY VALUE { $<node>$ = N(node_function_return, $1, SQLP_integer(parser, 0)); }
    | data_type BY DESCRIPTOR { $<node>$ = N(node_function_return, $1, SQLP_integer(parser, 2)); }
    | data_type FREE_IT { $<node>$ = N(node_function_return, $1, SQLP_integer(parser, -1)); }
    | PARAMETER NUMBER { $<node>$ = N(node_function_return, nullptr, SQLP_integer(parser, SQLP_positive($2))); }
    ;

manual_opt
    : %empty { $<num>$ = 0; }
    | AUTO { $<num>$ = 0; }
    | MANUAL { $<num>$ = 1; }
    ;

conditional_opt
    : %empty { $<num>$ = 0; }
    | CONDITIONAL { $<num>$ = 1; }
    ;

file_length_opt
    : %empty { $<num>$ = 0; }
    | LENGTH equals_opt NUMBER page_word_opt { $<num>$ = $3; }
    ;

equals_opt
    : %empty
    | '='
    ;

page_word_opt
    : %empty
    | PAGE
    | PAGES
    ;

secondary_files_opt
    : %empty { $<node>$ = nullptr; }
    | secondary_files { $<node>$ = L($<list>1); }
    ;

secondary_files
    : secondary_file { $<list>$ = SQLP_list_start($<node>1); }
    | secondary_files secondary_file { $<list>$ = SQLP_list_add($<list>1, $<node>2); }
    ;

secondary_file
    : FILE STRING file_starting_opt file_length_opt
        { SqlFileDescription* file = SQLP_file($2); file->start = static_cast<int32_t>($<num>3); file->length = static_cast<int32_t>($<num>4);
          $<node>$ = N(node_file, file); }
    ;

file_starting_opt
    : %empty { $<num>$ = 0; }
    | STARTING at_opt page_word_opt NUMBER { $<num>$ = $4; }
    ;

at_opt
    : %empty
    | AT
    ;

privileges
    : ALL { $<node>$ = N(node_all_outputs); }
    | ALL PRIVILEGES { $<node>$ = N(node_all_outputs); }
    | privilege_list { $<node>$ = L($<list>1); }
    ;

privilege_list
    : privilege { $<list>$ = SQLP_list_start($<node>1); }
    | privilege_list ',' privilege { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

privilege
    : SELECT { $<node>$ = N(node_select_statement); }
    | INSERT { $<node>$ = N(node_insert); }
    | DELETE { $<node>$ = N(node_delete); }
    | UPDATE { $<node>$ = N(node_update, nullptr); }
    | UPDATE '(' field_names ')' { $<node>$ = N(node_update, L($3)); }
    | REFERENCES { $<node>$ = N(node_references, nullptr); }
    | REFERENCES '(' field_names ')' { $<node>$ = N(node_references, L($3)); }
    ;

table_object
    : symbol { $<node>$ = N(node_relation_name, $1, nullptr); }
    | TABLE symbol { $<node>$ = N(node_relation_name, $2, nullptr); }
    ;

grantees
    : grantee { $<list>$ = SQLP_list_start($<node>1); }
    | grantees ',' grantee { $<list>$ = SQLP_list_add($<list>1, $<node>3); }
    ;

grantee
    : symbol { $<node>$ = N(node_user_name, $1); }
    | USER symbol { $<node>$ = N(node_user_name, $2, nullptr); }
    | GROUP symbol { $<node>$ = N(node_grantee_group, $2); }
    | PROCEDURE symbol { $<node>$ = N(node_grantee_procedure, $2); }
    | TRIGGER symbol { $<node>$ = N(node_grantee_trigger, $2); }
    | VIEW symbol { $<node>$ = N(node_grantee_view, $2); }
    | ROLE symbol { $<node>$ = N(node_role_name, $2); }
    ;

role_names
    : symbol { $<list>$ = SQLP_list_start(N(node_role_name, $1)); }
    | role_names ',' symbol { $<list>$ = SQLP_list_add($<list>1, N(node_role_name, $3)); }
    ;

grant_option_opt
    : %empty { $<node>$ = nullptr; }
    | WITH GRANT OPTION { $<node>$ = N(node_grant); }
    ;

admin_option_opt
    : %empty { $<node>$ = nullptr; }
    | WITH ADMIN OPTION { $<node>$ = N(node_admin_option); }
    ;

grant_option_for_opt
    : %empty { $<node>$ = nullptr; }
    | GRANT OPTION FOR { $<node>$ = N(node_grant); }
    ;

%%

namespace {

int yylex(YYSTYPE* value, SqlParser* parser) {
    SqlLexState* lex = parser->lex;
    parser->previous = parser->current;
    int32_t token = lex_next_token(lex, parser->client_dialect, parser->database_dialect,
                                   parser->parser_version, &parser->dialect_sensitive);
    parser->current.start = lex->token.at;
    parser->current.end = lex->position;
    parser->at_end = token < 0;
    if (token < 0)
        return TOK_YYEOF;
    if (token == 0)
        return TOK_YYUNDEF;  // a NUL byte: not the end of the text
    if (token == SQL_token_code(SqlToken::TOK_NUMBER))
        value->num = lex->integer;
    else
        value->str = lex->string;
    return token;
}

}  // namespace

namespace Kolvane {

int SQLP_run_grammar(SqlParser* parser) { return yyparse(parser); }

}  // namespace Kolvane
