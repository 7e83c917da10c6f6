// The page's script (the page's policy loads no inline script, so all of it is here).
//
// Copy buttons: every element with a data-copy attribute copies that text to the clipboard when
// clicked. Without a clipboard, or when writing to it fails, the element named by the button's
// data-target is selected instead so the user can press Ctrl+C.
//
// Reloading: a page whose root carries data-reload="<seconds>" loads itself again after that
// many seconds, but never while the user is at work on it: a field, button or link has the focus,
// a field holds other than what the page came with, a folded part was opened or closed, or text
// is selected. The reload then waits another period and looks again; data-reload-held counts the
// periods held so far.
//
// The report form: its address carries #report, and browsers don't honour autofocus on an
// address with a fragment, so its text box is focused here, with the finding it reports kept in
// view above it.
(function () {
  "use strict";
  function select(button) {
    var el = document.getElementById(button.getAttribute("data-target") || "");
    if (el) {
      var range = document.createRange();
      range.selectNodeContents(el);
      var sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
    button.textContent = "Selected: press Ctrl+C";
  }
  document.querySelectorAll("[data-copy]").forEach(function (button) {
    var label = button.textContent;
    button.addEventListener("click", function () {
      var text = button.getAttribute("data-copy");
      if (!navigator.clipboard || !navigator.clipboard.writeText) {
        select(button);
        return;
      }
      navigator.clipboard.writeText(text).then(function () {
        button.textContent = "Copied";
        setTimeout(function () { button.textContent = label; }, 2500);
      }, function () { select(button); });
    });
  });

  var root = document.documentElement;
  var every = Number(root.getAttribute("data-reload")) * 1000;
  if (every > 0) {
    var folds = [];
    document.querySelectorAll("details").forEach(function (d) { folds.push([d, d.open]); });
    var changed = function () {
      var fields = document.querySelectorAll("input, textarea, select");
      for (var i = 0; i < fields.length; i++) {
        var f = fields[i];
        if (f.type === "checkbox" || f.type === "radio") {
          if (f.checked !== f.defaultChecked) return true;
        } else if (f.tagName === "SELECT") {
          for (var j = 0; j < f.options.length; j++)
            if (f.options[j].selected !== f.options[j].defaultSelected) return true;
        } else if (f.value !== f.defaultValue) {
          return true;
        }
      }
      for (var k = 0; k < folds.length; k++)
        if (folds[k][0].open !== folds[k][1]) return true;
      return false;
    };
    var busy = function () {
      var a = document.activeElement;
      if (a && a !== document.body && a !== root) return true;
      var sel = window.getSelection();
      if (sel && !sel.isCollapsed) return true;
      return changed();
    };
    var held = 0;
    var tick = function () {
      if (busy()) {
        held++;
        root.setAttribute("data-reload-held", String(held));
        setTimeout(tick, every);
        return;
      }
      location.reload();
    };
    setTimeout(tick, every);
  }

  var form = document.getElementById("report");
  var box = form && form.querySelector("textarea");
  if (box) {
    var finding = form.closest("li") || form;
    var show = function () {
      finding.scrollIntoView({ block: "start" });
      box.focus({ preventScroll: true });
    };
    show();
    // The browser's own jump to #report may come after this script; show the finding again then.
    window.addEventListener("load", show);
  }
})();
