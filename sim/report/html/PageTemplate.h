// The pages' mustache templates, with their style sheets and scripts inline: a page needs
// nothing but itself (no network, no fonts, no other files). What the boot and the attack page
// share (the base style, tables that sort and filter, and the script behind them) are
// partials every page template names.
#pragma once
#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>

namespace sim::html {

// The style of the header, its facts and alerts, and of the sortable tables.
inline constexpr std::string_view kSharedStyle = R"CSS(:root { --dxe:#2f6fd0; --smm:#7b4fc9; --chipset:#178a78; --vault:#c27c0e; --bad:#d0312d; --good:#1e7d32;
        --warn:#a86400; --ink:#1d2330; --dim:#7a8190; --line:#dde1e8; --panel:#f6f7f9; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink); background: #fff; }
header { padding: 18px 28px 14px; border-bottom: 1px solid var(--line); background: var(--panel); }
h1 { margin: 0 0 4px; font-size: 20px; font-weight: 600; }
h1 .board { color: var(--dxe); }
h2 { font-size: 16px; margin: 26px 0 8px; font-weight: 600; }
main { padding: 0 28px 40px; }
.sub { color: var(--dim); font-size: 13px; word-break: break-all; }
.outcome { display: inline-block; padding: 2px 10px; border-radius: 12px; font-weight: 600; color: #fff; margin-right: 8px; }
.outcome.good { background: var(--good); } .outcome.bad { background: var(--bad); }
.facts { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 12px; }
.fact { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 6px 12px; min-width: 110px; }
.fact .n { font-size: 18px; font-weight: 600; display: block; }
.fact .k { font-size: 12px; color: var(--dim); }
.fact.bad .n { color: var(--bad); } .fact.dim .n { color: var(--dim); font-size: 14px; font-weight: 500; }
.alert { border-left: 4px solid var(--bad); background: #fdf0ef; padding: 8px 12px; margin-top: 12px; border-radius: 0 6px 6px 0; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { text-align: left; padding: 4px 10px; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { position: sticky; top: 0; background: var(--panel); cursor: pointer; user-select: none; font-weight: 600; }
th.asc::after { content: " ▲"; font-size: 10px; } th.desc::after { content: " ▼"; font-size: 10px; }
td { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
td.values { white-space: normal; } td.hash { font-size: 11px; }
td.dim { color: var(--dim); font-family: inherit; } td.good { color: var(--good); } td.warn { color: var(--warn); }
td.bad { color: var(--bad); font-weight: 600; }
td.bad.cell { background: #fdecea; text-align: right; } td.cell { text-align: right; }
tr.mismatch td, tr.unsafe td { background: #fdecea; }
.tablebox { max-height: 420px; overflow: auto; border: 1px solid var(--line); border-radius: 6px; }
.tools { display: flex; gap: 12px; align-items: center; margin: 4px 0 6px; }
.tools input { padding: 4px 8px; border: 1px solid #c9ced8; border-radius: 4px; width: 240px; font: inherit; }
.tools .shown, .note { color: var(--dim); font-size: 12px; }
)CSS";

// A sortable, filterable table, rendered in the context of one table: id, count, headings
// ({text}), rows ({cls, cells: [{text, cls}]}), empty.
inline constexpr std::string_view kSortableTable = R"TABLE(<div class="tools"><input class="filter" type="search" placeholder="filter rows" data-table="{{id}}"><span class="shown" id="{{id}}-shown">{{count}} rows</span></div>
<div class="tablebox"><table class="sortable" id="{{id}}" data-rows="{{count}}">
<thead><tr>{{#headings}}<th>{{text}}</th>{{/headings}}</tr></thead>
<tbody>{{#rows}}<tr class="{{cls}}">{{#cells}}<td class="{{cls}}">{{text}}</td>{{/cells}}</tr>
{{/rows}}</tbody></table></div>
{{#empty}}<div class="note">nothing in this report</div>{{/empty}})TABLE";

// Statements inside the page script's function: tables sort on a click of a heading (hex and
// decimal cells as numbers) and filter on the words typed, every word in the row.
inline constexpr std::string_view kTableScript = R"JS(  // Hex and decimal cells sort as numbers, everything else as text.
  function key(cell) {
    var t = cell.textContent.trim().replace(/^\+/, "");
    if (/^(0x[0-9a-f]+|\d+)$/i.test(t)) return { n: BigInt(t) };
    return { s: t.toLowerCase() };
  }
  function compare(a, b) {
    if (a.n !== undefined && b.n !== undefined) return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
    if (a.n !== undefined) return -1;
    if (b.n !== undefined) return 1;
    return a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
  }
  function showCount(table) {
    var rows = table.tBodies[0].rows, shown = 0;
    for (var i = 0; i < rows.length; i++) if (!rows[i].hidden) shown++;
    table.setAttribute("data-shown", shown);
    document.getElementById(table.id + "-shown").textContent = shown + " of " + rows.length + " rows";
  }
  document.querySelectorAll("table.sortable").forEach(function (table) {
    var heads = table.tHead.rows[0].cells;
    Array.prototype.forEach.call(heads, function (th, column) {
      th.title = "sort by " + th.textContent;
      th.addEventListener("click", function () {
        var ascending = !th.classList.contains("asc");
        Array.prototype.forEach.call(heads, function (h) { h.classList.remove("asc", "desc"); });
        th.classList.add(ascending ? "asc" : "desc");
        var body = table.tBodies[0];
        var rows = Array.prototype.map.call(body.rows, function (row, i) { return { row: row, k: key(row.cells[column]), i: i }; });
        rows.sort(function (a, b) { return (ascending ? 1 : -1) * compare(a.k, b.k) || a.i - b.i; });
        rows.forEach(function (r) { body.appendChild(r.row); });
      });
    });
    showCount(table);
  });
  document.querySelectorAll("input.filter").forEach(function (input) {
    var table = document.getElementById(input.getAttribute("data-table"));
    input.addEventListener("input", function () {
      var words = input.value.toLowerCase().split(/\s+/).filter(Boolean);
      Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
        var text = row.textContent.toLowerCase();
        row.hidden = !words.every(function (w) { return text.indexOf(w) >= 0; });
      });
      showCount(table);
    });
  });
)JS";

// The head every page starts with: no network, inline style and script only.
inline constexpr std::string_view kPageMeta = R"META(<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">)META";

// Hands the partials above to a page's data under the names the templates use.
inline void AddSharedPartials(kainjow::mustache::data& d) {
  // The four names set here must stay the same as the partial tags in both page templates, and a
  // page's own data must not reuse them, because they share its top level with values such as the
  // board name. Both templates put pageMeta first in the head, and that order matters. The browser
  // has to meet the charset early, since the pages hold characters outside ASCII such as the sort
  // arrows, and a content policy given in a meta element governs only what comes after it. The
  // policy must keep allowing inline style and script, or the page would lose its layout, sorting
  // and filtering.
  d.set("pageMeta", std::string(kPageMeta));
  // Style and script go in as partials because a plain mustache variable is HTML-escaped: the
  // quotes round a font name would turn into entities, which a browser does not decode inside a
  // style or script element. The price is that a partial's text is itself parsed as a template, so
  // two opening braces in a row anywhere in the style or the script would be read as a tag; keep a
  // space or a line break between them. In each page the shared style comes before the page's own
  // rules, so that a page rule of equal specificity wins, as the attack page's summary table needs
  // over the general table rules.
  d.set("sharedStyle", std::string(kSharedStyle));
  // The table partial is rendered inside the section that names it, so its id, count, headings and
  // rows come from that one table's data. Mustache looks outward when a name is missing in the
  // inner context: a cell without its own cls would take the class of its row, so a plain cell in
  // a marked row needs an empty cls of its own. The id must be unique in the page, because the
  // filter box finds its table by it and the row count is found by the id with "-shown" added. A
  // row needs a cell for every heading, since sorting reads the cell at the clicked column.
  d.set("sortableTable", std::string(kSortableTable));
  // The script runs at the end of the body, when the tables it looks up already exist. Cells
  // become BigInt keys, so 64-bit values compare exactly, and 9 sorts before 0x1A (26) although as
  // text it would come after. Numbers come before text in ascending order, a leading plus sign is
  // dropped, and an empty cell counts as text. Equal keys keep their present order in both
  // directions, so sorting by one column and then another groups the rows by both. Sorting moves
  // the existing row elements, so rows hidden by the filter stay hidden, and clearing the filter
  // box shows them all again.
  d.set("tableScript", std::string(kTableScript));
}

// The boot page, filled from one data object whose sections repeat or vanish with the data. In the
// SVG, later elements paint over earlier ones, so bands come first, then lanes, then marks;
// otherwise a band would cover the marks and catch the pointer. A mark's cls must include "mark",
// which both the style and the hover handler look for, and the handler copies the mark's title
// into the line below the drawing. Width and height equal the viewBox, so one layout unit is one
// CSS pixel. The data-scripts-ran attribute is set by the last statement, so it appears only if
// nothing before it threw.
inline constexpr std::string_view kPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
{{>pageMeta}}
<title>pcisim boot: {{board}}</title>
<style>
{{>sharedStyle}}
.cycle code { display: inline-block; background: #fff; border: 1px solid #f0b8b5; border-radius: 4px; padding: 0 6px; margin: 2px; }
.scroll { overflow-x: auto; border: 1px solid var(--line); border-radius: 6px; }
svg text { font: 11px system-ui, sans-serif; fill: var(--ink); }
svg .band.even { fill: #fafbfc; } svg .band.odd { fill: #f0f2f5; } svg .band.load { fill: #fbf6ec; }
svg .bandline { stroke: #d3d8e0; }
svg .phase { font-weight: 600; } svg .count { fill: var(--dim); font-size: 10px; }
svg .lanelabel { font-weight: 600; font-size: 12px; }
svg .laneline { stroke: var(--line); }
svg .mark.dxe { fill: var(--dxe); } svg .mark.smm { fill: var(--smm); }
svg .mark.chipset { fill: var(--chipset); } svg .mark.vault { fill: var(--vault); }
svg .mark.fault, svg .mark.halt { fill: var(--bad); stroke: #7d1410; stroke-width: 1; }
svg .mark:hover { opacity: .6; }
svg .lanelabel.dxe { fill: var(--dxe); } svg .lanelabel.smm { fill: var(--smm); }
svg .lanelabel.chipset { fill: var(--chipset); } svg .lanelabel.vault { fill: var(--vault); }
.legend { display: flex; gap: 16px; font-size: 12px; color: var(--dim); margin: 6px 0; align-items: center; flex-wrap: wrap; }
.legend i { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 4px; vertical-align: -1px; }
.legend i.dxe { background: var(--dxe); } .legend i.smm { background: var(--smm); }
.legend i.chipset { background: var(--chipset); } .legend i.vault { background: var(--vault); }
.legend i.bad { background: var(--bad); }
#mark-detail { min-height: 1.5em; font-size: 13px; color: var(--ink); margin: 4px 0; }
</style>
</head>
<body>
<header>
  <h1>pcisim boot of board <span class="board">{{board}}</span></h1>
  <div class="sub">image {{image}} · {{imageKind}}</div>
  <div style="margin-top:10px"><span class="outcome {{outcomeCls}}" id="outcome">{{outcome}}</span>exit code {{exitCode}} · entry status {{entryStatus}}</div>
  {{#loadError}}<div class="alert">image not loaded: {{loadError}}</div>{{/loadError}}
  {{#halt}}<div class="alert" id="halt">halted on checkpoint <b>{{code}}</b>; display cycle:
    <span class="cycle">{{#cycle}}<code>{{code}}</code>{{/cycle}}</span></div>{{/halt}}
  {{#hasFaults}}<div class="alert" id="faults">faults: {{#faults}}<div><b>{{name}}</b>: {{value}}</div>{{/faults}}</div>{{/hasFaults}}
  <div class="facts">
    {{#counts}}<div class="fact {{cls}}"><span class="n">{{value}}</span><span class="k">{{name}}</span></div>{{/counts}}
    {{#figures}}<div class="fact {{cls}}"><span class="n">{{value}}</span><span class="k">{{name}}</span></div>{{/figures}}
  </div>
</header>
<main>
<h2>Timeline</h2>
<div class="legend">{{#legend}}<span><i class="{{cls}}"></i>{{name}}</span>{{/legend}}<span><i class="bad"></i>fault or halt</span>
  <span>phases left to right, events in the order they happened; a band “image-load” holds what happened before the first phase</span></div>
{{#timeline}}
<div class="scroll">
<svg id="timeline" xmlns="http://www.w3.org/2000/svg" width="{{width}}" height="{{height}}" viewBox="0 0 {{width}} {{height}}" data-marks="{{count}}">
  <g class="bands">{{#bands}}<rect class="{{cls}}" x="{{x}}" y="0" width="{{width}}" height="{{height}}"><title>{{phase}}: {{events}}</title></rect>
  <line class="bandline" x1="{{x}}" x2="{{x}}" y1="0" y2="100%"/>
  <text class="phase" x="{{labelX}}" y="14">{{phase}}</text><text class="count" x="{{labelX}}" y="27">{{events}}</text>{{/bands}}</g>
  <g class="lanes">{{#lanes}}<g class="lane" data-lane="{{name}}"><text class="lanelabel {{cls}}" x="8" y="{{labelY}}">{{name}}</text>
  <line class="laneline" x1="0" x2="100%" y1="{{lineY}}" y2="{{lineY}}"/></g>{{/lanes}}</g>
  <g class="marks">{{#marks}}<rect class="{{cls}}" data-kind="{{kind}}" data-phase="{{phase}}" data-seq="{{seq}}" x="{{x}}" y="{{y}}" width="{{w}}" height="{{h}}"><title>{{title}}</title></rect>{{/marks}}</g>
</svg>
</div>
<div id="mark-detail">Point at a mark for its details.</div>
{{/timeline}}

{{#resume}}
<h2>{{title}}</h2>
<div class="note">{{note}}</div>
{{>sortableTable}}
{{/resume}}

{{#tables}}
<h2>{{title}}</h2>
{{#note}}<div class="note">{{note}}</div>{{/note}}
{{>sortableTable}}
{{/tables}}
</main>
<script>
(function () {
  "use strict";
{{>tableScript}}
  var detail = document.getElementById("mark-detail");
  var timeline = document.getElementById("timeline");
  if (timeline && detail) {
    timeline.addEventListener("mouseover", function (e) {
      var t = e.target.querySelector ? e.target.querySelector("title") : null;
      if (e.target.classList.contains("mark") && t) detail.textContent = t.textContent;
    });
  }
  document.documentElement.setAttribute("data-scripts-ran", "yes");
})();
</script>
</body>
</html>
)PAGE";

// The attack run's page: its summary per class and outcome, then every case.
inline constexpr std::string_view kAttackPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
{{>pageMeta}}
<title>pcisim attack: {{board}}</title>
<style>
{{>sharedStyle}}
table.summary { width: auto; margin-top: 12px; background: #fff; border: 1px solid var(--line); }
table.summary th { position: static; cursor: default; } table.summary th + th { text-align: right; } table.summary th.unsafe { color: var(--bad); }
table.summary tr.all td { font-weight: 600; border-top: 2px solid var(--line); }
</style>
</head>
<body>
<header>
  <h1>pcisim attack on board <span class="board">{{board}}</span></h1>
  <div class="sub">image {{image}}</div>
  <div style="margin-top:10px"><span class="outcome {{outcomeCls}}" id="outcome">{{outcome}}</span>exit code {{exitCode}}{{#resumeEntries}} · without an attack, resume replays {{resumeEntries}} boot script entries{{/resumeEntries}}</div>
  {{#error}}<div class="alert" id="error">no case was run: {{error}}</div>{{/error}}
  <div class="facts">
    {{#counts}}<div class="fact {{cls}}"><span class="n">{{value}}</span><span class="k">{{name}}</span></div>{{/counts}}
  </div>
  <table class="summary" id="summary">
  <thead><tr>{{#summaryHeadings}}<th class="{{cls}}">{{text}}</th>{{/summaryHeadings}}</tr></thead>
  <tbody>{{#summaryRows}}<tr class="{{cls}}" data-class="{{klass}}">{{#cells}}<td class="{{cls}}">{{text}}</td>{{/cells}}</tr>
  {{/summaryRows}}</tbody></table>
</header>
<main>
{{#cases}}
<h2>{{title}}</h2>
<div class="note">{{note}}</div>
{{>sortableTable}}
{{/cases}}
</main>
<script>
(function () {
  "use strict";
{{>tableScript}}
  document.documentElement.setAttribute("data-scripts-ran", "yes");
})();
</script>
</body>
</html>
)PAGE";

}  // namespace sim::html
