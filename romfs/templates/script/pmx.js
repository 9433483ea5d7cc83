// The web interface's one script, served as it is (no template expansion): pages call its
// functions from short inline scripts and get their texts translated by the template there.
"use strict";

// A button before the calling script element that prints the page.
function pmxPrintButton(label) {
  var script = document.currentScript;
  if (!script || !window.print) {
    return;
  }
  var button = document.createElement("button");
  button.type = "button";
  button.className = "print";
  button.textContent = label;
  button.addEventListener("click", function () {
    window.print();
  });
  script.parentNode.insertBefore(button, script);
}

// Links of class "tohttps" lead to the same path over HTTPS on this host: the page that
// sends a browser from plain HTTP to HTTPS may not know the host name the browser used.
document.addEventListener("DOMContentLoaded", function () {
  var links = document.querySelectorAll("a.tohttps");
  for (var i = 0; i < links.length; i++) {
    if (links[i].protocol !== "https:") {
      links[i].href = "https://" + window.location.hostname + links[i].pathname;
    }
  }
});
