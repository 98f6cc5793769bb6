// Placeholder script until the interface is built: shows where the panel answers.
(function () {
  var app = document.getElementById("app");
  if (app) {
    var p = document.createElement("p");
    p.textContent = "API: " + window.location.origin + "/api/health";
    app.appendChild(p);
  }
})();
