// Copy buttons: every element with a data-copy attribute copies that text to the clipboard when
// clicked. Without a clipboard, or when writing to it fails, the element named by the button's
// data-target is selected instead so the user can press Ctrl+C.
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
})();
