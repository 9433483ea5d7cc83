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

// The wireless page's scan list: a network's settings copied into the form (its SSID, the
// security code, whether it is ad hoc, and the channel counted from 0).
function useNetwork(ssid, security, adhoc, channel) {
  var name = document.getElementById("wifi_name");
  if (name) name.value = ssid;
  var mode = document.getElementById("wifi_mode");
  if (mode) mode.value = adhoc ? "adhoc" : "infra";
  var number = document.getElementById("wifi_channel");
  if (number) number.value = channel + 1;
  return false;
}

// The menu's sections: opening one closes the others; a click elsewhere or Escape closes it.
document.addEventListener("DOMContentLoaded", function () {
  var sections = document.querySelectorAll("nav.menu details");
  function closeAll(except) {
    for (var i = 0; i < sections.length; i++) {
      if (sections[i] !== except) sections[i].open = false;
    }
  }
  for (var i = 0; i < sections.length; i++) {
    sections[i].addEventListener("toggle", function (event) {
      if (event.target.open) closeAll(event.target);
    });
  }
  document.addEventListener("click", function (event) {
    if (!event.target.closest || !event.target.closest("nav.menu details")) closeAll(null);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") closeAll(null);
  });
});
