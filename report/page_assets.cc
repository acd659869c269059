// Style sheet and script of the deviation page. The script is plain JavaScript without any
// library: it reads the page data, sorts and filters the table and draws the pictures as SVG.
#include "html_page.h"

namespace varsift::report {

// The page's look: shared colours as custom properties, sticky table headers, and a fixed table
// layout with set column widths. Several rules key on state the script writes. aria-sort on a
// header shows an up or down arrow, and aria-pressed marks the chosen along button. Striping
// counts only rows that are not .detail, so opening a detail row does not shift the stripes. grid,
// axis, along, show and detail are classes the script sets or reads.
const char kPageStyle[] = R"css(
:root { --blue: #0072b2; --vermillion: #d55e00; --ink: #1d1d1d; --muted: #666; --rule: #d8d8d8; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, "Segoe UI", "DejaVu Sans", sans-serif; color: var(--ink);
       background: #fff; }
header { padding: 16px 24px 8px; border-bottom: 1px solid var(--rule); background: #f6f8fa; }
h1 { font-size: 20px; margin: 0 0 8px; }
dl.run { display: flex; flex-wrap: wrap; gap: 4px 28px; margin: 0; }
dl.run div { display: flex; gap: 6px; }
dl.run dt { color: var(--muted); }
dl.run dd { margin: 0; font-weight: 600; }
main { padding: 12px 24px 32px; }
h2 { font-size: 16px; margin: 8px 0; }
#findings .note { color: var(--muted); margin: 0 0 6px; }
#findings ol { margin: 0 0 16px; padding-left: 0; list-style: none; }
#findings li.finding { padding: 3px 0; border-bottom: 1px solid var(--rule); }
#findings summary { cursor: pointer; }
#findings .rank { display: inline-block; min-width: 2em; font-weight: 600; }
#findings .cell { font-weight: 600; }
#findings .num, #findings .folded { color: var(--muted); margin-left: 12px; }
#findings .up { color: #9a4200; margin-left: 12px; }
#findings .sentence { display: block; margin: 2px 0 0 2em; }
#findings .down { color: #005a8c; margin-left: 12px; }
#findings ul { margin: 4px 0 4px 2em; padding: 0; font-size: 13px; color: var(--muted); }
#findings div.line { padding-left: 14px; }
form.filters { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 16px; margin-bottom: 12px; }
form.filters .label { color: var(--muted); }
form.filters select { margin-left: 4px; font: inherit; }
output#shown { color: var(--muted); margin-left: auto; }
table#deviations { border-collapse: collapse; width: 100%; table-layout: fixed; }
#deviations col.rank { width: 5em; }
#deviations col.number { width: 8.5em; }
#deviations col.magnitude { width: 7.5em; }
#deviations col.direction { width: 7em; }
#deviations col.picture { width: 9em; }
#deviations th { position: sticky; top: 0; background: #eef1f4; text-align: left;
                 border-bottom: 2px solid #b9c0c7; padding: 0; }
#deviations th button { all: unset; display: block; cursor: pointer; padding: 6px 8px; font-weight: 600; }
#deviations th button:focus-visible { outline: 2px solid var(--blue); }
#deviations th[aria-sort="ascending"] button::after { content: " \25b4"; }
#deviations th[aria-sort="descending"] button::after { content: " \25be"; }
#deviations td { padding: 4px 8px; border-bottom: 1px solid var(--rule); vertical-align: top; }
#deviations tbody tr:nth-child(even of :not(.detail)) { background: #fafbfc; }
#deviations .num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
#deviations .path { color: var(--muted); font-size: 12px; }
#deviations .all { color: var(--muted); font-style: italic; }
#deviations .up { color: #9a4200; white-space: nowrap; }
#deviations .down { color: #005a8c; white-space: nowrap; }
#deviations .none { color: var(--muted); }
button.show { font: inherit; padding: 1px 10px; cursor: pointer; }
tr.detail > td { background: #fff; padding: 8px 8px 16px; }
.pictures { display: flex; flex-wrap: wrap; gap: 24px; }
figure { margin: 0; }
figcaption { color: var(--muted); font-size: 12px; max-width: 600px; }
div.along { margin-bottom: 4px; color: var(--muted); }
button.along { font: inherit; font-size: 12px; margin-left: 4px; padding: 1px 8px; cursor: pointer;
               border: 1px solid #b9c0c7; background: #fff; border-radius: 3px; }
button.along[aria-pressed="true"] { background: #1d1d1d; color: #fff; border-color: #1d1d1d; }
svg text { font: 11px system-ui, "DejaVu Sans", sans-serif; fill: var(--ink); }
svg .grid { stroke: #e4e4e4; }
svg .axis { stroke: #999; }
)css";

// Runs once when loaded: parses the page-data JSON, then ties filtering, sorting and the pictures
// to the table rows, each carrying data-i, its index into data.rows. A data.members entry is
// [name, parent id], which within and pathText walk up. A row entry holds member ids per
// dimension, actual, expected, series references, a heat-map index (negative for none) and the
// focus row and column. Clicking the ascending column again sorts descending; ties fall back to
// data-i, and ascending puts nulls last. A detail row hangs on its row as detailRow, so it moves
// and hides with it.
const char kPageScript[] = R"js(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('page-data').textContent);
  var tbody = document.getElementById('deviations').tBodies[0];
  var rows = Array.prototype.slice.call(tbody.rows);
  var shownOutput = document.getElementById('shown');
  var BLUE = '#0072b2', VERMILLION = '#d55e00';

  function esc(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  // Numbers by the rule of the table: two decimals and thousands separators.
  function fmt(v) {
    if (v === null || v === undefined || isNaN(v)) return 'n/a';
    if (!isFinite(v)) return v > 0 ? '\u221e' : '-\u221e';
    var size = Math.abs(v), sign = v < 0 ? '-' : '';
    if (size >= 1e15 || (size > 0 && size <= 1e-6)) return v.toExponential(1);
    if (size === 0) return '0';
    if (size < 1) {
      var text = size.toFixed(1 - Math.floor(Math.log10(size)));
      return sign + (text.charAt(0) === '1' ? '1' : text);
    }
    var hundredths = Math.round(size * 100);
    var digits = hundredths % 100 === 0 ? String(hundredths / 100) : (hundredths / 100).toFixed(2);
    var point = digits.indexOf('.'), end = point < 0 ? digits.length : point, out = '';
    for (var i = 0; i < end; i++) {
      if (i > 0 && (end - i) % 3 === 0) out += ',';
      out += digits.charAt(i);
    }
    return sign + out + digits.slice(end);
  }

  function memberName(m) { return data.members[m][0]; }
  function within(m, ancestor) {
    for (; m >= 0; m = data.members[m][1]) if (m === ancestor) return true;
    return false;
  }
  function pathText(m) {
    var parts = [];
    for (; m >= 0; m = data.members[m][1]) parts.unshift(data.members[m][0]);
    return parts.join('\u0001');
  }

  // ---- Filtering ----
  var filterSelects = Array.prototype.slice.call(document.querySelectorAll('select[data-dim]'));
  var directionSelect = document.getElementById('direction');
  function applyFilters() {
    var wanted = filterSelects.map(function (s) { return s.value === '' ? -1 : +s.value; });
    var direction = directionSelect.value;
    var shown = 0;
    rows.forEach(function (tr) {
      var row = data.rows[+tr.dataset.i];
      var ok = direction === '' || tr.dataset.direction === direction;
      for (var d = 0; ok && d < wanted.length; d++) {
        if (wanted[d] >= 0 && !within(row[0][+filterSelects[d].dataset.dim], wanted[d])) ok = false;
      }
      tr.hidden = !ok;
      if (tr.detailRow) tr.detailRow.hidden = !ok;
      if (ok) shown++;
    });
    shownOutput.textContent = 'Showing ' + shown + ' of ' + rows.length;
  }
  filterSelects.concat([directionSelect]).forEach(function (s) {
    s.addEventListener('change', applyFilters);
  });

  // ---- Sorting ----
  function sortKey(tr, key) {
    var i = +tr.dataset.i, row = data.rows[i];
    if (key === 'rank') return i;
    if (key === 'actual') return row[1];
    if (key === 'expected') return row[2];
    if (key === 'magnitude') return +tr.dataset.magnitude;
    if (key === 'direction') return +tr.dataset.direction;
    return pathText(row[0][+key.slice(1)]);
  }
  function compare(a, b) {
    if (a === b) return 0;
    if (a === null) return 1;
    if (b === null) return -1;
    return a < b ? -1 : 1;
  }
  document.querySelectorAll('#deviations th button').forEach(function (button) {
    button.addEventListener('click', function () {
      var th = button.parentNode, key = button.dataset.sort;
      var descending = th.getAttribute('aria-sort') === 'ascending';
      document.querySelectorAll('#deviations th').forEach(function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      rows.sort(function (a, b) {
        var c = compare(sortKey(a, key), sortKey(b, key));
        if (descending) c = -c;
        return c !== 0 ? c : +a.dataset.i - +b.dataset.i;
      });
      rows.forEach(function (tr) {
        tbody.appendChild(tr);
        if (tr.detailRow) tbody.appendChild(tr.detailRow);
      });
    });
  });

  // ---- Pictures ----
  function scale(lo, hi, from, to) {
    if (hi === lo) { hi = lo + 1; }
    return function (v) { return to + (v - lo) * (from - to) / (hi - lo); };
  }

  // Round tick values (1, 2 or 5 times a power of ten apart) from lo to at least hi.
  function ticks(lo, hi) {
    var raw = (hi - lo || 1) / 4, power = Math.pow(10, Math.floor(Math.log10(raw)));
    var step = [1, 2, 5, 10].map(function (m) { return m * power; })
      .filter(function (s) { return s >= raw; })[0];
    var out = [];
    for (var k = Math.floor(lo / step); out.length === 0 || out[out.length - 1] < hi; k++) out.push(k * step);
    return out;
  }

  function axisLabels(n, xAt, labels, top) {
    var rotate = n > 8, out = '';
    for (var i = 0; i < n; i++) {
      var x = xAt(i);
      out += rotate
        ? '<text x="' + x + '" y="' + top + '" transform="rotate(-45 ' + x + ' ' + top + ')" text-anchor="end">' + esc(labels[i]) + '</text>'
        : '<text x="' + x + '" y="' + (top + 4) + '" text-anchor="middle">' + esc(labels[i]) + '</text>';
    }
    return out;
  }

  function seriesPicture(row, choice) {
    var s = data.series[row[3][choice][0]], focus = row[3][choice][1], expected = row[2];
    var dim = data.dims[s[0]], labels = s[1].map(memberName), values = s[2], n = values.length;
    var bottom = n > 8 ? 50 : 30, width = 600, height = 190 + bottom, left = 78, right = 16, top = 14;
    var lo = 0, hi = 0;
    values.concat([expected]).forEach(function (v) {
      if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    });
    var marks = ticks(lo, hi);
    lo = marks[0];
    hi = marks[marks.length - 1];
    var y = scale(lo, hi, top, height - bottom);
    var band = (width - left - right) / n;
    var xAt = function (i) { return left + band * (i + 0.5); };
    var svg = '<svg width="' + width + '" height="' + height + '" role="img" aria-label="' +
      esc(data.measure + ' along ' + dim[0]) + '">';
    marks.forEach(function (v) {
      var ty = y(v);
      svg += '<line class="grid" x1="' + left + '" x2="' + (width - right) + '" y1="' + ty + '" y2="' + ty + '"/>' +
        '<text x="' + (left - 6) + '" y="' + (ty + 4) + '" text-anchor="end">' + esc(fmt(v)) + '</text>';
    });
    svg += '<line class="axis" x1="' + left + '" x2="' + (width - right) + '" y1="' + y(0) + '" y2="' + y(0) + '"/>';
    if (dim[1]) {
      var path = '', open = false;
      values.forEach(function (v, i) {
        if (v === null) { open = false; return; }
        path += (open ? ' L' : ' M') + xAt(i) + ' ' + y(v);
        open = true;
      });
      svg += '<path d="' + path + '" fill="none" stroke="' + BLUE + '" stroke-width="2"/>';
      values.forEach(function (v, i) {
        if (v === null || i === focus) return;
        svg += '<circle cx="' + xAt(i) + '" cy="' + y(v) + '" r="3" fill="' + BLUE + '"><title>' +
          esc(labels[i] + ': ' + fmt(v)) + '</title></circle>';
      });
    } else {
      values.forEach(function (v, i) {
        if (v === null) return;
        var y0 = y(Math.max(v, 0)), y1 = y(Math.min(v, 0));
        svg += '<rect x="' + (xAt(i) - band * 0.4) + '" y="' + y0 + '" width="' + band * 0.8 +
          '" height="' + Math.max(y1 - y0, 1) + '" fill="' + (i === focus ? VERMILLION : BLUE) +
          '"><title>' + esc(labels[i] + ': ' + fmt(v)) + '</title></rect>';
      });
    }
    var fx = xAt(focus), actual = values[focus];
    if (expected !== null) {
      var ey = y(expected);
      if (actual !== null) {
        svg += '<line x1="' + fx + '" x2="' + fx + '" y1="' + y(actual) + '" y2="' + ey +
          '" stroke="#000" stroke-dasharray="3 3"/>';
      }
      svg += '<line x1="' + (fx - Math.max(band * 0.45, 8)) + '" x2="' + (fx + Math.max(band * 0.45, 8)) +
        '" y1="' + ey + '" y2="' + ey + '" stroke="#000" stroke-width="2"/>' +
        '<path d="M' + fx + ' ' + (ey - 6) + ' l6 6 l-6 6 l-6 -6 z" fill="#fff" stroke="#000" stroke-width="1.5">' +
        '<title>expected: ' + esc(fmt(expected)) + '</title></path>';
    }
    if (actual !== null && dim[1]) {
      svg += '<circle cx="' + fx + '" cy="' + y(actual) + '" r="6" fill="' + VERMILLION +
        '" stroke="#000"><title>' + esc(labels[focus] + ': ' + fmt(actual)) + '</title></circle>';
    }
    svg += axisLabels(n, xAt, labels, height - bottom + 12) + '</svg>';
    var kind = dim[1] ? 'over the periods of ' : 'over the siblings in ';
    var choices = '';
    if (row[3].length > 1) {
      choices = '<div class="along">Along ' + row[3].map(function (ref, k) {
        return '<button type="button" class="along" data-choice="' + k + '" aria-pressed="' + (k === choice) +
          '">' + esc(data.dims[data.series[ref[0]][0]][0]) + '</button>';
      }).join('') + '</div>';
    }
    return '<figure class="series">' + choices + svg + '<figcaption>' + esc(data.measure) + ' ' + kind +
      esc(dim[0]) + ', the other dimensions at the cell\u2019s members. Vermillion: this cell (' +
      esc(fmt(actual)) + '); black bar and diamond: the expected value (' + esc(fmt(expected)) +
      ').</figcaption></figure>';
  }

  // Diverging blue (below the pattern) to orange (above), white at the pattern.
  function ratioColour(r) {
    if (r === null || !(r > 0)) return '#d9d9d9';
    var t = Math.max(-1, Math.min(1, Math.log(r) / Math.log(4)));
    var end = t < 0 ? [33, 102, 172] : [179, 88, 6], a = Math.abs(t);
    var c = [247, 247, 247].map(function (w, k) { return Math.round(w + (end[k] - w) * a); });
    return 'rgb(' + c.join(',') + ')';
  }

  function heatPicture(row) {
    var h = data.heat[row[4]], fr = row[5], fc = row[6];
    var rowNames = h[2].map(memberName), colNames = h[3].map(memberName);
    var nr = rowNames.length, nc = colNames.length;
    var cw = 34, ch = 20, left = 120, top = 80;
    var width = Math.max(left + nc * cw + 70, left + 5 * 52 + 10), height = top + nr * ch + 50;
    var svg = '<svg width="' + width + '" height="' + height + '" role="img" aria-label="' +
      esc('Heat map of ' + data.dims[h[0]][0] + ' by ' + data.dims[h[1]][0]) + '">';
    colNames.forEach(function (name, j) {
      var x = left + j * cw + cw / 2;
      svg += '<text x="' + x + '" y="' + (top - 6) + '" transform="rotate(-45 ' + x + ' ' + (top - 6) + ')">' + esc(name) + '</text>';
    });
    rowNames.forEach(function (name, i) {
      svg += '<text x="' + (left - 6) + '" y="' + (top + i * ch + ch * 0.7) + '" text-anchor="end">' + esc(name) + '</text>';
      colNames.forEach(function (cname, j) {
        var v = h[4][i * nc + j], r = h[5][i * nc + j];
        svg += '<rect x="' + (left + j * cw) + '" y="' + (top + i * ch) + '" width="' + (cw - 1) + '" height="' + (ch - 1) +
          '" fill="' + ratioColour(r) + '"><title>' + esc(name + ', ' + cname + ': ' + fmt(v) +
          (r === null ? '' : ' (\u00d7' + fmt(r) + ' of its row and column pattern)')) + '</title></rect>';
      });
    });
    svg += '<rect class="focus" x="' + (left + fc * cw - 1.5) + '" y="' + (top + fr * ch - 1.5) + '" width="' + (cw + 2) +
      '" height="' + (ch + 2) + '" fill="none" stroke="#000" stroke-width="3"/>';
    var ly = top + nr * ch + 14;
    [0.25, 0.5, 1, 2, 4].forEach(function (r, k) {
      svg += '<rect x="' + (left + k * 52) + '" y="' + ly + '" width="50" height="12" fill="' + ratioColour(r) + '"/>' +
        '<text x="' + (left + k * 52 + 25) + '" y="' + (ly + 26) + '" text-anchor="middle">\u00d7' + r + '</text>';
    });
    svg += '</svg>';
    return '<figure class="heat">' + svg + '<figcaption>' + esc(data.dims[h[0]][0]) + ' by ' +
      esc(data.dims[h[1]][0]) + ': each cell against its row and column pattern (orange above, blue below, grey no value); the outlined cell is this deviation.</figcaption></figure>';
  }

  tbody.addEventListener('click', function (event) {
    var along = event.target.closest('button.along');
    if (along) {
      var figure = along.closest('figure.series');
      var owner = data.rows[+along.closest('tr.detail').dataset.owner];
      figure.outerHTML = seriesPicture(owner, +along.dataset.choice);
      return;
    }
    var button = event.target.closest('button.show');
    if (!button) return;
    var tr = button.closest('tr');
    if (tr.detailRow) {
      tr.detailRow.remove();
      tr.detailRow = null;
      button.setAttribute('aria-expanded', 'false');
      button.textContent = 'Show';
      return;
    }
    var row = data.rows[+tr.dataset.i];
    var detail = document.createElement('tr');
    detail.className = 'detail';
    detail.dataset.owner = tr.dataset.i;
    var cell = detail.insertCell();
    cell.colSpan = tr.cells.length;
    cell.innerHTML = '<div class="pictures">' + seriesPicture(row, 0) + (row[4] >= 0 ? heatPicture(row) : '') + '</div>';
    tr.after(detail);
    tr.detailRow = detail;
    button.setAttribute('aria-expanded', 'true');
    button.textContent = 'Hide';
  });

  applyFilters();
})();
)js";

}  // namespace varsift::report
