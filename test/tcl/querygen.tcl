# A seeded generator of random queries for the differential test
# (differential.test), over the fixture that querygen::fixture describes.
#
# Every query stays inside the part of SQL on which this engine and the
# reference server agree: integers kept small (no overflow, division and
# remainder only by positive constants), text compared byte by byte, every
# operator fully parenthesised (the two grammars rank some operators
# differently), NULL literals only in IN lists, quoted numbers only
# against table columns (whose type converts them on both sides),
# booleans only where a condition stands (a condition in a result column
# is written as CASE), avg() only where its value is output (exact on one
# side, a double on the other), scalar subqueries that can yield at most
# one row, no aggregate argument reading an enclosing query, and LIMIT
# only after an ORDER BY that orders the rows totally.
#
# A query is generated as one text with marked parts that only the
# reference server sees, "\x01...\x02", and parts that only this engine
# sees, "\x03...\x04".  querygen::render turns it into either dialect:
#   - ORDER BY terms carry "NULLS FIRST" (ascending) or "NULLS LAST"
#     (descending) for the server, which sorts NULL last by default while
#     this engine sorts it first;
#   - a compound whose left side is itself a compound is parenthesised for
#     the server, whose INTERSECT binds tighter than UNION and EXCEPT
#     while this engine reads every compound operator left to right;
#   - the same operation under two names: IS / IS NOT DISTINCT FROM,
#     LIKE (which ignores ASCII case here) / ILIKE, instr / strpos.
#
#   querygen::query SHAPE SEED   -> dict: sql (marked), ncols, ordered
#   querygen::render SQL DIALECT -> the text for "vx" or "pg"
#   querygen::fixture            -> list of SQL statements (both dialects)
#
# The shapes are join, aggregate, subquery, fromsub and compound; FROM
# lists also read views and common table expressions (a recursive one
# too).  The same seed always gives the same query.

namespace eval querygen {
    variable state 1
    variable aliasno 0

    # Table name -> list of {column type}.
    variable tables {
        t1 {{a int} {b int} {c text} {d int}}
        t2 {{x int} {y int} {z text}}
        t3 {{k int} {v text} {w int}}
        t4 {{p int} {q text}}
        t5 {{m int} {n text}}
        t6 {{e int} {f int} {g text}}
        v1 {{a int} {b int} {c text}}
        v2 {{x int} {n2 int} {s2 int}}
    }
    # The tables a FROM item picks from: t5 (empty) less often.
    variable picks {t1 t2 t3 t4 t1 t2 t3 t4 t1 t2 t3 t4 t1 t2 t3 t4 t5 t6 v1 v2}
    # Common table expressions of the query being generated (text of the
    # WITH list; name -> columns of those a later FROM item may read).
    variable ctes {}
    variable ctecols {}
    variable texts {a b c ab ba abc B A zz {x y} {} 10 9}
}

# ---- Random numbers: a 64-bit linear congruential generator, so that a
# seed means the same query on every platform and Tcl build.

proc querygen::seed {s} {
    variable state
    variable aliasno
    variable ctes {}
    variable ctecols {}
    set state [expr {($s * 2654435761 + 12345) & 0xFFFFFFFFFFFFFFFF}]
    set aliasno 0
    rnd 2
}

# An integer in [0, n).
proc querygen::rnd {n} {
    variable state
    set state [expr {($state * 6364136223846793005 + 1442695040888963407) \
        & 0xFFFFFFFFFFFFFFFF}]
    expr {($state >> 33) % $n}
}

proc querygen::pick {list} { lindex $list [rnd [llength $list]] }

# True with probability pct percent.
proc querygen::chance {pct} { expr {[rnd 100] < $pct} }

proc querygen::newalias {prefix} {
    variable aliasno
    return $prefix[incr aliasno]
}

# ---- The fixture: small tables with NULLs, duplicates, integers and
# short texts (one of them empty, one of a few hundred rows), indexes on
# some of their columns, and two views.  The data comes from a fixed
# seed, independent of the query seeds.

proc querygen::fixture {} {
    variable texts
    set saved $querygen::state
    seed 424242
    set sql {
        {CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT, d INTEGER)}
        {CREATE INDEX t1b ON t1(b)}
        {CREATE INDEX t1cd ON t1(c, d)}
        {CREATE TABLE t2(x INTEGER, y INTEGER, z TEXT)}
        {CREATE INDEX t2x ON t2(x)}
        {CREATE INDEX t2zy ON t2(z, y)}
        {CREATE TABLE t3(k INTEGER, v TEXT, w INTEGER)}
        {CREATE UNIQUE INDEX t3k ON t3(k)}
        {CREATE TABLE t4(p INTEGER, q TEXT)}
        {CREATE TABLE t5(m INTEGER, n TEXT)}
        {CREATE INDEX t5m ON t5(m)}
        {CREATE TABLE t6(e INTEGER PRIMARY KEY, f INTEGER, g TEXT)}
        {CREATE INDEX t6f ON t6(f)}
        {CREATE INDEX t6g ON t6(g)}
        {CREATE VIEW v1 AS SELECT a, b, c FROM t1 WHERE d > 1}
        {CREATE VIEW v2 AS SELECT x, CAST(count(*) AS INTEGER) AS n2,
            CAST(sum(y) AS INTEGER) AS s2 FROM t2 GROUP BY x}
    }
    set rows {}
    for {set i 1} {$i <= 30} {incr i} {
        lappend rows "($i, [lit_int_or_null -2 9 15], [lit_text_or_null 15],\
            [lit_int_or_null 0 5 20])"
    }
    lappend sql "INSERT INTO t1 VALUES [join $rows {, }]"
    set rows {}
    for {set i 1} {$i <= 25} {incr i} {
        lappend rows "([lit_int_or_null 0 8 15], [lit_int_or_null -2 10 15],\
            [lit_text_or_null 20])"
    }
    # Two rows that repeat earlier ones exactly.
    lappend rows [lindex $rows 3] [lindex $rows 7]
    lappend sql "INSERT INTO t2 VALUES [join $rows {, }]"
    set rows {}
    for {set i 1} {$i <= 20} {incr i} {
        # k: unique, with a few NULLs (a unique index allows many).
        set k [expr {$i % 7 == 0 ? "NULL" : $i - 6}]
        lappend rows "($k, [lit_text_or_null 10], [lit_int_or_null 0 8 25])"
    }
    lappend sql "INSERT INTO t3 VALUES [join $rows {, }]"
    set rows {}
    for {set i 1} {$i <= 8} {incr i} {
        lappend rows "([lit_int_or_null 0 6 20], [lit_text_or_null 20])"
    }
    lappend rows [lindex $rows 0] [lindex $rows 0]
    lappend sql "INSERT INTO t4 VALUES [join $rows {, }]"
    # t6: larger, so that its tree has more than one level.
    set rows {}
    for {set i 1} {$i <= 300} {incr i} {
        lappend rows "($i, [lit_int_or_null 0 40 10], [lit_text_or_null 10])"
    }
    lappend sql "INSERT INTO t6 VALUES [join $rows {, }]"
    set querygen::state $saved
    return $sql
}

proc querygen::lit_int_or_null {lo hi nullpct} {
    if {[chance $nullpct]} { return NULL }
    expr {$lo + [rnd [expr {$hi - $lo + 1}]]}
}

proc querygen::lit_text_or_null {nullpct} {
    variable texts
    if {[chance $nullpct]} { return NULL }
    return '[pick $texts]'
}

# ---- Rendering

proc querygen::render {sql dialect} {
    if {$dialect eq "pg"} {
        regsub -all {\x03[^\x04]*\x04} $sql "" sql
        return [string map [list \x01 "" \x02 ""] $sql]
    }
    regsub -all {\x01[^\x02]*\x02} $sql "" sql
    return [string map [list \x03 "" \x04 ""] $sql]
}

# Text for this engine (a) and for the server (b).
proc querygen::dual {a b} {
    return "\x03$a\x04\x01$b\x02"
}

# ---- Scopes.  A scope is a list of {alias columns}, columns being a list
# of {name type}.  Expressions read the columns of their own scope; a
# subquery may read its enclosing scope only through its correlation
# term.

proc querygen::cols_of_type {scope type} {
    set out {}
    foreach item $scope {
        lassign $item alias cols
        foreach c $cols {
            lassign $c name t
            if {$t eq $type} { lappend out $alias.$name }
        }
    }
    return $out
}

proc querygen::column {scope type} {
    set cols [cols_of_type $scope $type]
    if {![llength $cols]} { return [literal $type] }
    pick $cols
}

proc querygen::literal {type} {
    variable texts
    if {$type eq "int"} {
        set v [expr {[rnd 16] - 3}]
        return [expr {$v < 0 ? "($v)" : $v}]
    }
    return '[pick $texts]'
}

# ---- Expressions.  ctx is a dict: scope, depth (of nested subqueries
# still allowed), sub (0 forbids subqueries).

proc querygen::expr_of {type ctx depth} {
    if {$type eq "int"} { return [int_expr $ctx $depth] }
    return [text_expr $ctx $depth]
}

proc querygen::leaf {type ctx} {
    if {[chance 85]} { return [column [dict get $ctx scope] $type] }
    literal $type
}

proc querygen::int_expr {ctx depth} {
    if {$depth <= 0 || [chance 35]} { return [leaf int $ctx] }
    incr depth -1
    set sub [expr {[dict get $ctx sub] && [dict get $ctx depth] > 0}]
    set choice [rnd [expr {$sub ? 13 : 12}]]
    switch $choice {
        12 { return [scalar_subquery int $ctx] }
        0 - 1 { return "([int_expr $ctx $depth] [pick {+ -}] [int_expr $ctx $depth])" }
        2 { return "([int_expr $ctx $depth] * [expr {1 + [rnd 3]}])" }
        3 { return "([int_expr $ctx $depth] / [expr {2 + [rnd 3]}])" }
        4 { return "([int_expr $ctx $depth] % [expr {2 + [rnd 4]}])" }
        5 { return "abs([int_expr $ctx $depth])" }
        6 { return "coalesce([int_expr $ctx $depth], [literal int])" }
        7 {
            set else [expr {[chance 80] ? " ELSE [int_expr $ctx $depth]" : ""}]
            return "(CASE WHEN [bool_expr $ctx $depth] THEN [int_expr $ctx $depth]$else END)"
        }
        8 { return "length([text_expr $ctx $depth])" }
        9 { return "nullif([int_expr $ctx $depth], [literal int])" }
        10 { return "(-[leaf int $ctx])" }
        11 { return "[dual instr strpos]([text_expr $ctx $depth], [literal text])" }
    }
}

proc querygen::text_expr {ctx depth} {
    if {$depth <= 0 || [chance 45]} { return [leaf text $ctx] }
    incr depth -1
    set sub [expr {[dict get $ctx sub] && [dict get $ctx depth] > 0}]
    set choice [rnd [expr {$sub ? 9 : 8}]]
    switch $choice {
        8 { return [scalar_subquery text $ctx] }
        0 { return "[pick {upper lower}]([text_expr $ctx $depth])" }
        1 { return "([text_expr $ctx $depth] || [text_expr $ctx $depth])" }
        2 { return "substr([text_expr $ctx $depth], [expr {1 + [rnd 3]}], [rnd 3])" }
        3 { return "coalesce([text_expr $ctx $depth], [literal text])" }
        4 { return "(CASE WHEN [bool_expr $ctx $depth] THEN [text_expr $ctx $depth]\
                ELSE [text_expr $ctx $depth] END)" }
        5 { return "nullif([text_expr $ctx $depth], [literal text])" }
        6 { return "(CASE [int_expr $ctx $depth] WHEN [literal int] THEN\
                [text_expr $ctx $depth] ELSE [literal text] END)" }
        7 { return "replace([text_expr $ctx $depth], [literal text], [literal text])" }
    }
}

proc querygen::bool_expr {ctx depth} {
    set sub [expr {[dict get $ctx sub] && [dict get $ctx depth] > 0}]
    if {$depth > 0 && [chance 35]} {
        incr depth -1
        switch [rnd 3] {
            0 { return "([bool_expr $ctx $depth] AND [bool_expr $ctx $depth])" }
            1 { return "([bool_expr $ctx $depth] OR [bool_expr $ctx $depth])" }
            2 { return "(NOT [bool_expr $ctx $depth])" }
        }
    }
    set d [expr {$depth > 0 ? $depth - 1 : 0}]
    set choice [rnd [expr {$sub ? 11 : 8}]]
    set type [pick {int int text}]
    switch $choice {
        0 - 1 {
            set lhs [operand $type $ctx $d]
            set rhs [expr_of $type $ctx $d]
            if {$type eq "int" && [table_column $lhs] && [chance 25]} {
                # A quoted number against a table column: the column's
                # type (affinity) converts it on both sides.
                set rhs '[expr {[rnd 16] - 3}]'
            }
            return "($lhs [pick {= <> < <= > >= <> <=}] $rhs)"
        }
        2 { return "([operand $type $ctx $d] IS[pick {{} { NOT}}] NULL)" }
        3 {
            set lo [literal int]
            set hi "($lo + [expr {2 + [rnd 8]}])"
            if {[chance 25]} { set lo [column [dict get $ctx scope] int] }
            return "([operand int $ctx $d][pick {{} { NOT}}] BETWEEN $lo AND $hi)"
        }
        4 - 5 {
            set items {}
            for {set i [expr {1 + [rnd 4]}]} {$i > 0} {incr i -1} {
                lappend items [literal $type]
            }
            # A NULL in the list makes NOT IN unknown for every row it
            # does not match.
            if {[chance 15]} { lappend items NULL }
            return "([operand $type $ctx $d][pick {{} { NOT}}] IN ([join $items {, }]))"
        }
        6 {
            # NULL-safe equality.
            set not [chance 50]
            set op [dual [expr {$not ? "IS NOT" : "IS"}] \
                [expr {$not ? "IS DISTINCT FROM" : "IS NOT DISTINCT FROM"}]]
            return "([operand $type $ctx $d] $op [expr_of $type $ctx $d])"
        }
        7 {
            variable texts
            set p [pick $texts]
            set p [pick [list "$p%" "%$p" "_$p" "%$p%" $p [string toupper $p]%]]
            set not [pick {{} { NOT}}]
            return "([operand text $ctx $d]$not [dual LIKE ILIKE] '$p')"
        }
        8 { return [exists_subquery $ctx] }
        9 - 10 { return [in_subquery $ctx] }
    }
}

# Whether e is a column of a table (not of a FROM subquery, a common
# table expression or a view's computed column, which have no type of
# their own here: their names hold a digit).
proc querygen::table_column {e} {
    regexp {^[as][0-9]+\.[a-z]+$} $e
}

# The left side of a condition: mostly a column, so that conditions
# depend on the row.
proc querygen::operand {type ctx depth} {
    if {[chance 60]} { return [column [dict get $ctx scope] $type] }
    expr_of $type $ctx $depth
}

# ---- Subqueries in expressions.  Each reads its own fresh aliases and
# the enclosing scope only through one equality (the correlation).

proc querygen::sub_ctx {ctx} {
    dict set ctx depth [expr {[dict get $ctx depth] - 1}]
    return $ctx
}

# The context of a subquery over scope inside ctx: the enclosing scopes
# are kept for correlations that reach further out.
proc querygen::enter {ctx scope} {
    set outers [expr {[dict exists $ctx outers] ? [dict get $ctx outers] : {}}]
    dict set ctx outers [concat [dict get $ctx scope] $outers]
    dict set ctx scope $scope
    return $ctx
}

# A FROM list of one or two tables for a subquery: {from scope}.
proc querygen::sub_from {} {
    variable tables
    variable picks
    set n [expr {[chance 80] ? 1 : 2}]
    set from {}
    set scope {}
    set conds {}
    for {set i 0} {$i < $n} {incr i} {
        set t [pick $picks]
        set alias [newalias s]
        set item [list $alias [dict get $tables $t]]
        if {$i > 0} {
            lappend conds "([column [list $item] int] = [column $scope int])"
        }
        lappend scope $item
        lappend from "$t AS $alias"
    }
    list [join $from {, }] $scope $conds
}

# A WHERE for a subquery over scope: its own terms and, most of the time,
# one equality with a column of the enclosing scope.
proc querygen::sub_where {ctx scope conds} {
    set outer [dict get $ctx scope]
    set inner [enter $ctx $scope]
    if {[dict exists $ctx outers] && [chance 30]} {
        # The correlation may reach a query further out.
        set outer [concat $outer [dict get $ctx outers]]
    }
    if {[llength $outer] && [chance 65]} {
        set type [expr {[chance 80] ? "int" : "text"}]
        lappend conds "([column $scope $type] [pick {= = = < >}] [column $outer $type])"
    }
    if {[chance 60]} { lappend conds [bool_expr $inner 1] }
    if {![llength $conds]} { return "" }
    return " WHERE [join $conds { AND }]"
}

proc querygen::scalar_subquery {type ctx} {
    set ctx [sub_ctx $ctx]
    lassign [sub_from] from scope conds
    set inner [enter $ctx $scope]
    set where [sub_where $ctx $scope $conds]
    set argctx [dict replace $inner sub 0]
    if {[chance 70]} {
        # An aggregate without GROUP BY: exactly one row.
        if {$type eq "int"} {
            set agg [pick [list "count(*)" "count([leaf int $argctx])" \
                "sum([int_expr $argctx 1])" "min([int_expr $argctx 1])" \
                "max([int_expr $argctx 1])"]]
        } else {
            set agg "[pick {min max}]([text_expr $argctx 1])"
        }
        return "(SELECT $agg FROM $from$where)"
    }
    # One column ordered by itself, first row: at most one row, the same
    # value whichever of the equal rows comes first.
    set e [expr_of $type $argctx 1]
    set dir [pick {ASC DESC}]
    return "(SELECT $e FROM $from$where ORDER BY 1 $dir[nulls $dir] LIMIT 1)"
}

proc querygen::exists_subquery {ctx} {
    set ctx [sub_ctx $ctx]
    lassign [sub_from] from scope conds
    set where [sub_where $ctx $scope $conds]
    return "([pick {{} {NOT }}]EXISTS (SELECT 1 FROM $from$where))"
}

proc querygen::in_subquery {ctx} {
    set type [expr {[chance 75] ? "int" : "text"}]
    set lhs [expr_of $type $ctx 1]
    set ctx [sub_ctx $ctx]
    lassign [sub_from] from scope conds
    set inner [enter $ctx $scope]
    set where [sub_where $ctx $scope $conds]
    set e [expr_of $type [dict replace $inner sub 0] 1]
    set distinct [expr {[chance 20] ? "DISTINCT " : ""}]
    set not [pick {{} { NOT}}]
    switch [rnd 6] {
        0 {
            # The first rows in a total order: a fixed set.
            set dir [pick {ASC DESC}]
            return "($lhs$not IN (SELECT $distinct$e FROM $from$where\
                ORDER BY 1 $dir[nulls $dir] LIMIT [expr {1 + [rnd 5]}]))"
        }
        1 {
            # A compound of two arms without correlation.
            set c [dict create scope {} depth 0 sub 0]
            set q [select_query $c [list $type] [pick {plain agg}] 0]
            set op [pick {UNION {UNION ALL} EXCEPT INTERSECT}]
            return "($lhs$not IN (SELECT $distinct$e FROM $from$where $op [dict get $q sql]))"
        }
        default {
            return "($lhs$not IN (SELECT $distinct$e FROM $from$where))"
        }
    }
}

proc querygen::nulls {dir} {
    if {$dir eq "ASC"} { return "\x01 NULLS FIRST\x02" }
    return "\x01 NULLS LAST\x02"
}

# ---- FROM clauses: {from scope conds}; conds are terms the caller puts
# into WHERE (the join terms of a comma join).

proc querygen::from_clause {ctx nmax} {
    variable tables
    variable picks
    set n [expr {1 + [rnd $nmax]}]
    if {[dict exists $ctx onet1]} { set n 1 }
    set style [pick {comma join join left}]
    set from ""
    set scope {}
    set conds {}
    for {set i 0} {$i < $n} {incr i} {
        if {$i == 0 && ([dict exists $ctx fromsub]
                || ([dict get $ctx depth] > 0 && [chance 15]))} {
            # A FROM subquery as the first item; in the outermost query
            # it may be written as a common table expression instead.
            lassign [from_subquery $ctx] text item
            if {[dict exists $ctx top] && [chance 35]} {
                lassign $item alias cols
                regexp {^\((.*)\) AS [a-z0-9]+$} $text -> body
                add_cte $alias "$alias AS ($body)" $cols
                set text $alias
            }
        } elseif {$i > 0 && [llength $querygen::ctecols] && [chance 30]} {
            # A common table expression read again.
            set name [pick [dict keys $querygen::ctecols]]
            set alias [newalias a]
            set item [list $alias [dict get $querygen::ctecols $name]]
            set text "$name AS $alias"
        } elseif {[dict exists $ctx top] && [chance 5]} {
            # A recursive common table expression counting 0..k.
            set name [newalias r]
            add_cte $name "${name}(n0) AS (SELECT 0 UNION ALL SELECT n0 + 1 FROM $name\
                WHERE n0 < [expr {2 + [rnd 8]}])" {{n0 int}}
            set alias [newalias a]
            set item [list $alias {{n0 int}}]
            set text "$name AS $alias"
        } else {
            set t [expr {[dict exists $ctx onet1] ? "t1" : [pick $picks]}]
            set alias [newalias a]
            set item [list $alias [dict get $tables $t]]
            set text "$t AS $alias"
        }
        if {$i == 0} {
            set from $text
        } else {
            set type [expr {[chance 85] ? "int" : "text"}]
            set earlier [column $scope $type]
            if {$type eq "int" && [chance 15]} {
                set earlier "($earlier [pick {+ - %}] [expr {1 + [rnd 3]}])"
            }
            set kind [expr {$style eq "left" && [chance 70] ? "left" : $style}]
            set on "([column [list $item] $type] = $earlier)"
            set onctx [dict replace $ctx scope [concat $scope [list $item]]]
            if {[chance 25]} { set on "($on AND [bool_expr $onctx 0])" }
            switch $kind {
                comma {
                    append from ", $text"
                    # Two tables may stay a cross product; a third is
                    # always joined to keep the result small.
                    if {$n > 2 || [chance 80]} { lappend conds $on }
                }
                join { append from " [pick {JOIN {INNER JOIN}}] $text ON $on" }
                left { append from " LEFT JOIN $text ON $on" }
            }
        }
        lappend scope $item
    }
    list $from $scope $conds
}

proc querygen::add_cte {name text cols} {
    variable ctes
    variable ctecols
    lappend ctes $text
    dict set ctecols $name $cols
}

# The WITH clause for the expressions collected while generating q.
proc querygen::with_ctes {q} {
    variable ctes
    if {![llength $ctes]} { return $q }
    set recursive [expr {[regexp {UNION ALL SELECT n0 \+ 1} $ctes] ? "RECURSIVE " : ""}]
    dict set q sql "WITH $recursive[join $ctes {, }] [dict get $q sql]"
    return $q
}

# A FROM subquery: {text scopeitem}.  It reads no enclosing scope.
proc querygen::from_subquery {ctx} {
    set inner [dict create scope {} depth [expr {[dict get $ctx depth] - 1}] sub 1]
    set ncols [expr {1 + [rnd 3]}]
    set types {}
    for {set i 0} {$i < $ncols} {incr i} { lappend types [pick {int int text}] }
    if {[chance 20]} {
        set q [compound_query $inner $types]
    } else {
        set q [select_query $inner $types [pick {plain plain agg}] 1]
    }
    set alias [newalias f]
    set cols {}
    set i 0
    foreach t $types { lappend cols [list c[incr i] $t] }
    list "([dict get $q sql]) AS $alias" [list $alias $cols]
}

# ---- Whole selects

# A select with result columns c1.. of the given types.  kind is plain
# (joins, WHERE, DISTINCT) or agg (aggregates, GROUP BY, HAVING).  With
# limitok, it may end with a total ORDER BY and LIMIT/OFFSET.
# Result: dict sql, ncols, ordered.
proc querygen::select_query {ctx types kind limitok} {
    lassign [from_clause $ctx [expr {$kind eq "agg" ? 2 : 3}]] from scope conds
    set rowctx [dict replace $ctx scope $scope]
    if {[chance 55]} { lappend conds [bool_expr $rowctx 2] }
    set where [expr {[llength $conds] ? " WHERE [join $conds { AND }]" : ""}]
    set items {}
    set i 0
    set distinct ""
    set group ""
    set having ""
    set groups {}
    if {$kind eq "agg"} {
        set argctx [dict replace $rowctx sub 0]
        # GROUP BY terms: {text type}, plain columns or small expressions
        # over one (the result list repeats such an expression as written).
        set groups {}
        if {[chance 70]} {
            foreach type {int text int} {
                if {[chance 50] || ![llength $groups]} {
                    set c [column $scope $type]
                    if {![string match *.* $c]} continue
                    if {[chance 25]} {
                        set c [expr {$type eq "int" ? "($c % [expr {2 + [rnd 3]}])"
                            : "substr($c, 1, 1)"}]
                    }
                    if {[list $c $type] ni $groups} { lappend groups [list $c $type] }
                }
            }
        }
        foreach type $types {
            set mine [lmap g $groups {
                expr {[lindex $g 1] eq $type ? [lindex $g 0] : [continue]}
            }]
            if {[llength $mine] && [chance 40]} {
                set e [pick $mine]
            } elseif {[chance 4]} {
                # A subquery in an aggregate's result list (reading no
                # column of the query).
                set e [scalar_subquery $type [dict create scope {} depth 1 sub 1]]
            } else {
                set e [aggregate $type $argctx [llength $groups]]
            }
            lappend items "$e AS c[incr i]"
        }
        if {[llength $groups]} {
            set group " GROUP BY [join [lmap g $groups {lindex $g 0}] {, }]"
            if {[chance 40]} {
                set having " HAVING [having_expr $argctx $groups]"
            }
        }
    } else {
        if {[chance 20]} { set distinct "DISTINCT " }
        foreach type $types {
            lappend items "[operand $type $rowctx 2] AS c[incr i]"
        }
    }
    set sql "SELECT $distinct[join $items {, }] FROM $from$where$group$having"
    set ordered 0
    if {$limitok && $kind eq "plain" && $distinct eq ""
            && [regexp {^t1 AS (a[0-9]+)$} $from -> alias] && [chance 40]} {
        # One t1: its row id (never NULL, unique) ends a total order, so
        # the ORDER BY may read other columns, such as an index's.
        set terms {}
        foreach c [lrange [pick {{} b c {c d} {b c}}] 0 end] {
            set dir [pick {ASC DESC}]
            lappend terms "$alias.$c $dir[nulls $dir]"
        }
        lappend terms "$alias.a [pick {ASC DESC}]"
        append sql " ORDER BY [join $terms {, }]"
        if {[chance 70]} {
            append sql " LIMIT [expr {1 + [rnd 8]}]"
            if {[chance 40]} { append sql " OFFSET [rnd 5]" }
        }
        set ordered 1
    } elseif {$limitok && [chance 35]} {
        append sql [order_by [llength $types]]
        set ordered 1
    }
    dict create sql $sql ncols [llength $types] ordered $ordered
}

# An aggregate call (or a small expression over aggregates) of type.
# grouped: whether there is a GROUP BY (DISTINCT aggregates are kept out
# of grouped queries, which do not compile them yet).
proc querygen::aggregate {type ctx grouped} {
    if {$type eq "text"} {
        return "[pick {min max}]([text_expr $ctx 1])"
    }
    set e [int_aggregate $ctx $grouped]
    # Where the value is computed on further (a FROM subquery), it is made
    # an integer again: on the server count() and sum() give wider types,
    # and sum() over those is exact decimal, whose division does not
    # truncate.
    if {![dict exists $ctx top] && [regexp {count|sum} $e]} {
        return "CAST($e AS INTEGER)"
    }
    return $e
}

proc querygen::int_aggregate {ctx grouped} {
    set arg [int_expr $ctx 1]
    switch [rnd [expr {$grouped ? 8 : 9}]] {
        0 { return "count(*)" }
        1 { return "count($arg)" }
        2 - 3 { return "sum($arg)" }
        4 { return "[pick {min max}]($arg)" }
        5 {
            # avg() is exact on one side and a double on the other: it
            # may stand only where its value is output, not computed on.
            if {[dict exists $ctx top]} { return "avg($arg)" }
            return "sum($arg)"
        }
        6 { return "(count(*) [pick {+ -}] [pick {min max sum}]($arg))" }
        7 { return "coalesce(sum($arg), [literal int])" }
        8 {
            set f [pick {count sum count avg}]
            if {$f eq "avg" && ![dict exists $ctx top]} { set f sum }
            return "${f}(DISTINCT $arg)"
        }
    }
}

proc querygen::having_expr {ctx groups} {
    set terms {}
    set n [expr {1 + [rnd 2]}]
    for {set i 0} {$i < $n} {incr i} {
        if {[chance 30]} {
            lassign [pick $groups] c type
            if {[chance 50]} {
                lappend terms "($c IS NOT NULL)"
            } else {
                lappend terms "($c [pick {= <> < >}] [literal $type])"
            }
        } else {
            lappend terms "([pick [list count(*) "sum([int_expr $ctx 1])" \
                "max([int_expr $ctx 1])" "avg([int_expr $ctx 1])"]]\
                [pick {> < >= <= <>}] [literal int])"
        }
    }
    join $terms [pick {{ AND } { OR }}]
}

# A total order: every result column, in some order and direction, then
# maybe LIMIT and OFFSET.
proc querygen::order_by {ncols} {
    set positions {}
    for {set i 1} {$i <= $ncols} {incr i} { lappend positions $i }
    set terms {}
    while {[llength $positions]} {
        set j [rnd [llength $positions]]
        set p [lindex $positions $j]
        set positions [lreplace $positions $j $j]
        set dir [pick {ASC DESC}]
        lappend terms "$p $dir[nulls $dir]"
    }
    set sql " ORDER BY [join $terms {, }]"
    if {[chance 70]} {
        append sql " LIMIT [expr {[chance 10] ? 0 : 1 + [rnd 12]}]"
        if {[chance 50]} { append sql " OFFSET [rnd 6]" }
    }
    return $sql
}

# A compound of two or three arms with the same column types.
proc querygen::compound_query {ctx types} {
    set ncols [llength $types]
    set narms [expr {2 + [rnd 2]}]
    set sql ""
    for {set a 0} {$a < $narms} {incr a} {
        set arm [select_query $ctx $types [expr {[chance 70] ? "plain" : "agg"}] 0]
        if {$a == 0} {
            set sql [dict get $arm sql]
        } else {
            set op [pick {UNION {UNION ALL} EXCEPT INTERSECT}]
            if {$a > 1} { set sql "\x01(\x02$sql\x01)\x02" }
            set sql "$sql $op [dict get $arm sql]"
        }
    }
    set ordered 0
    if {[chance 35]} {
        append sql [order_by $ncols]
        set ordered 1
    }
    dict create sql $sql ncols $ncols ordered $ordered
}

proc querygen::query {shape s} { query_candidate $shape $s }

proc querygen::query_candidate {shape s} {
    seed $s
    set ctx [dict create scope {} depth 0 sub 0 top 1]
    set ncols [expr {1 + [rnd 3]}]
    set types {}
    for {set i 0} {$i < $ncols} {incr i} { lappend types [pick {int int text}] }
    switch $shape {
        join {
            # Sometimes t1 alone, whose row id can end an ORDER BY.
            if {[chance 30]} { dict set ctx onet1 1 }
            set q [select_query $ctx $types plain 1]
        }
        aggregate {
            # Subqueries only in WHERE and FROM (argctx drops them).
            dict set ctx depth 1
            dict set ctx sub [chance 30]
            set q [select_query $ctx $types agg 1]
        }
        subquery {
            dict set ctx depth 2
            dict set ctx sub 1
            set q [select_query $ctx $types plain 1]
        }
        fromsub {
            # A FROM subquery as the first item, perhaps joined further.
            dict set ctx depth 1
            dict set ctx fromsub 1
            set q [select_query $ctx $types [pick {plain agg}] 1]
        }
        compound { set q [compound_query $ctx [lrange $types 0 1]] }
        default { error "unknown shape \"$shape\"" }
    }
    with_ctes $q
}

# ---- Data changes.  querygen::dml SEED -> dict: setup (statements that
# create and fill the scratch table w, a copy of t2 or of t1 with an
# index), stmt
# (one INSERT, UPDATE or DELETE on w, marked like a query), check (the
# query whose rows are compared afterwards), ncols, cleanup.  Subqueries
# in the change read the fixture, never w itself.

proc querygen::dml {s} { dml_candidate $s }

proc querygen::dml_candidate {s} {
    seed $s
    if {[chance 30]} { return [dml_keyed] }
    set w {w {{x int} {y int} {z text}}}
    set ctx [dict create scope [list $w] depth 1 sub 1 top 1]
    set where ""
    if {[chance 75]} { set where " WHERE [bool_expr $ctx 2]" }
    switch [rnd 4] {
        0 {
            set sets {}
            foreach {col type} {x int y int z text} {
                if {[chance 50] || ($col eq "z" && ![llength $sets])} {
                    lappend sets "$col = [expr_of $type $ctx 2]"
                }
            }
            set stmt "UPDATE w SET [join $sets {, }]$where"
        }
        1 { set stmt "DELETE FROM w$where" }
        2 {
            # Not "top": no avg(), whose fraction an integer column keeps
            # here and rounds away on the server.
            set q [select_query [dict create scope {} depth 1 sub 1] {int int text} \
                [pick {plain plain agg}] 1]
            set stmt "INSERT INTO w [dict get [with_ctes $q] sql]"
        }
        3 {
            set rows {}
            for {set i [expr {1 + [rnd 3]}]} {$i > 0} {incr i -1} {
                lappend rows "([lit_int_or_null 0 8 20], [lit_int_or_null -2 10 20],\
                    [lit_text_or_null 20])"
            }
            set stmt "INSERT INTO w(x, y, z) VALUES [join $rows {, }]"
        }
    }
    dict create \
        setup {
            {CREATE TABLE w(x INTEGER, y INTEGER, z TEXT)}
            {CREATE INDEX wx ON w(x)}
            {INSERT INTO w SELECT x, y, z FROM t2}
        } \
        stmt $stmt \
        check {SELECT x AS c1, y AS c2, z AS c3 FROM w} \
        ncols 3 \
        cleanup {{DROP TABLE w}}
}

# The same on a copy of t1, whose row id a is never changed: UPDATE of
# the other columns, DELETE, and INSERT of rows whose a may repeat one
# (then both sides fail and leave the table as it was).
proc querygen::dml_keyed {} {
    set w {w {{a int} {b int} {c text} {d int}}}
    set ctx [dict create scope [list $w] depth 1 sub 1 top 1]
    set where ""
    if {[chance 75]} { set where " WHERE [bool_expr $ctx 2]" }
    switch [rnd 3] {
        0 {
            set sets {}
            foreach {col type} {b int c text d int} {
                if {[chance 50] || ($col eq "d" && ![llength $sets])} {
                    lappend sets "$col = [expr_of $type $ctx 2]"
                }
            }
            set stmt "UPDATE w SET [join $sets {, }]$where"
        }
        1 { set stmt "DELETE FROM w$where" }
        2 {
            set rows {}
            for {set i [expr {1 + [rnd 3]}]} {$i > 0} {incr i -1} {
                lappend rows "([expr {25 + [rnd 10]}], [lit_int_or_null -2 9 20],\
                    [lit_text_or_null 20], [lit_int_or_null 0 5 20])"
            }
            set stmt "INSERT INTO w VALUES [join $rows {, }]"
        }
    }
    dict create \
        setup {
            {CREATE TABLE w(a INTEGER PRIMARY KEY, b INTEGER, c TEXT, d INTEGER)}
            {CREATE INDEX wbc ON w(b, c)}
            {INSERT INTO w SELECT a, b, c, d FROM t1}
        } \
        stmt $stmt \
        check {SELECT a AS c1, b AS c2, c AS c3, d AS c4 FROM w} \
        ncols 4 \
        cleanup {{DROP TABLE w}}
}
