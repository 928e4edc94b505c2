// Reports what the suite page loaded, in its title.
var scriptLoaded = true;

function reportLoad() {
  var picture = document.getElementById("picture");
  var color = getComputedStyle(document.getElementById("styled")).color;
  document.title = "script " + scriptLoaded + "; picture " + picture.naturalWidth +
      "; style " + color + "; ready " + document.readyState;
}
