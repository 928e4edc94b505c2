// The query page's script: it builds an order request from the broker's
// roster and what the user gave (the field, a refinement, the document
// filter or the stream wizard) and hands the order to the frameset, or to
// a new viewer window.

var queryBuilder = parseXml("<query-builder/>");
var customDOM = parseXml("<custom/>");
var qwizard = false;
var docFilters = false;
// New viewer windows that wait for their order, by the page's id.
var waitingWindows = {};
var watchTimer = undefined;
var docFilterPopup = null;

// The page gives the relay no source: it fires only for one placed in it.
var documentActivityRelay = new EventRelay("documentActivity", function () { setUpdate(true); });

var requestStylesheet = null;
(function () {
  var xhr = new XMLHttpRequest();
  xhr.open("GET", pageFolder() + "searchRequest.xsl");
  xhr.onreadystatechange = function () {
    if (xhr.readyState == 4) requestStylesheet = xhr.responseText;
  };
  xhr.send();
})();

function pageFolder() {
  return location.href.replace(/[^\/]*$/, "");
}

function parseXml(text) {
  var doc = new DOMParser().parseFromString(text, "application/xml");
  if (!doc.documentElement || doc.getElementsByTagName("parsererror").length)
    throw new Error("The XML text does not parse");
  return doc;
}

function nodes(context, path) {
  var doc = context.ownerDocument || context;
  var result = doc.evaluate(path, context, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  var list = [];
  for (var i = 0; i < result.snapshotLength; i++) list.push(result.snapshotItem(i));
  return list;
}

function node(context, path) {
  return nodes(context, path)[0] || null;
}

function attribute(element, name) {
  return element ? element.getAttribute(name) || "" : "";
}

function inFrameset() {
  return window.parent !== window && typeof window.parent.loadView == "function";
}

function initialize(visible) {
  var body = getComputedStyle(document.body);
  var height = document.getElementById("container").offsetHeight + parseInt(body.paddingTop, 10) +
      parseInt(body.paddingBottom, 10);
  if (inFrameset()) window.parent.showQueryFrame(visible, height);
}

function setUpdate(on) {
  document.getElementById("update").style.display = on ? "" : "none";
}

function wireButtons() {
  document.getElementById("btnSearch").addEventListener("click", function () {
    document.getElementById("refine").checked = false;
    search();
    setUpdate(false);
  });
  document.getElementById("btnRefine").addEventListener("click", function () {
    document.getElementById("refine").checked = true;
    search();
    setUpdate(false);
  });
  document.getElementById("btnQWiazard").addEventListener("click", function () { selectQWizard(); });
  document.getElementById("btnDocFilter").addEventListener("click", function () { selectDocFilter(); });
}

// The request's parameter `name`, appended to its command when missing.
function parameter(request, name) {
  var found = node(request, "/request/command/parameter[@name='" + name + "']");
  if (found) return found;
  var added = request.createElement("parameter");
  added.setAttribute("name", name);
  added.setAttribute("value", "");
  node(request, "/request/command").appendChild(added);
  return added;
}

function setParameter(request, name, value) {
  parameter(request, name).setAttribute("value", value);
}

function search(queryString) {
  if (requestStylesheet === null) {
    setTimeout(function () { search(queryString); }, 50);
    return;
  }
  try {
    if (typeof queryString != "string") queryString = document.getElementById("editQuery").value || "*";
    var roster = new ActiveXObject("QorLumora.Roster");
    var rosterDOM = parseXml(String(roster.xml));
    var stylesheet = new XSLTProcessor();
    stylesheet.importStylesheet(parseXml(requestStylesheet));
    var request = stylesheet.transformToDocument(rosterDOM);
    if (!request || !node(request, "/request/command"))
      throw new Error("The search request could not be made");
    var query = parameter(request, "query");
    var q = queryString || "*";
    if (!qwizard && !docFilters) {
      if (document.getElementById("refine").checked) {
        var old = parseXml(String(window.parent.order.request));
        var command = node(request, "/request/command");
        nodes(old, "/request/command/parameter[@name='refine']").forEach(function (p) {
          var copy = request.createElement("parameter");
          copy.setAttribute("name", p.getAttribute("name"));
          copy.setAttribute("value", p.getAttribute("value"));
          command.appendChild(copy);
        });
        var refine = request.createElement("parameter");
        refine.setAttribute("name", "refine");
        refine.setAttribute("value", q);
        command.appendChild(refine);
        query.setAttribute("value", attribute(node(old, "/request/command/parameter[@name='query']"), "value"));
      } else {
        query.setAttribute("value", q);
      }
    }
    if (docFilters) {
      docFilters = false;
      var names = nodes(queryBuilder, "/*/types/type").map(function (t) { return t.getAttribute("name"); });
      setParameter(request, "document-types", names.join(","));
      query.setAttribute("value", q);
    }
    if (qwizard) {
      qwizard = false;
      var words = node(queryBuilder, "/*/query");
      query.setAttribute("value", (words && words.textContent) || "*");
      setParameter(request, "query-content", attribute(words, "content"));
      setParameter(request, "query-title", attribute(words, "title"));
      setParameter(request, "query-filename", attribute(words, "filename"));
      var sort = node(queryBuilder, "/*/sort");
      setParameter(request, "sort-field", sort ? sort.textContent : "");
      setParameter(request, "sort-order", attribute(sort, "order"));
      var date = node(queryBuilder, "/*/date-constraint");
      setParameter(request, "date-constraint", attribute(date, "value"));
      setParameter(request, "date1", attribute(date, "date1"));
      setParameter(request, "date2", attribute(date, "date2"));
      var types = node(queryBuilder, "/*/types");
      var action = attribute(types, "action");
      if (types && action != "all") {
        var chosen = nodes(types, "type[@selected='yes']").map(function (t) {
          return (action == "exclude" ? "!" : "") + t.getAttribute("name");
        });
        setParameter(request, "document-types", chosen.join(","));
      }
    }
    parameter(request, "custom").textContent = new XMLSerializer().serializeToString(customDOM);
    var order = new ActiveXObject("QorLumora.Order");
    order.request = new XMLSerializer().serializeToString(request);
    var sameFrameset = false;
    if (inFrameset()) {
      var setting = String(new ActiveXObject("QORProperties.Properties")
          .getAttributeByPath("general/search-view", "new-window"));
      sameFrameset = falseText(setting.trim());
    }
    if (sameFrameset) window.parent.loadView(order);
    else openWindow(order);
  } catch (e) {
    // Told through the frameset's alert, as it tells of a busy search
    // service; the field keeps its text.
    var text = "The search could not be run: " + (e && (e.description || e.message) || String(e));
    try {
      (inFrameset() ? window.parent : window).alert(text);
    } catch (ignored) {
    }
  }
}

function openWindow(order) {
  var viewer = new ActiveXObject("QorView.Application");
  try {
    viewer.toolBar = false;
  } catch (e) {
  }
  try {
    viewer.statusBar = false;
  } catch (e) {
  }
  viewer.visible = true;
  viewer.navigate(pageFolder() + "ViewFrameset.htm");
  waitingWindows[String(Date.now()) + Math.random()] = {viewer: viewer, order: order};
  if (watchTimer === undefined) watchTimer = setInterval(watchWindows, 100);
}

function watchWindows() {
  var left = 0;
  Object.keys(waitingWindows).forEach(function (id) {
    var waiting = waitingWindows[id];
    var ready = false;
    try {
      ready = waiting.viewer.readyState == 4;
    } catch (e) {
    }
    if (!ready) {
      ++left;
      return;
    }
    try {
      waiting.viewer.document.defaultView.loadView(waiting.order);
    } catch (e) {
    }
    delete waitingWindows[id];
  });
  if (!left) {
    clearInterval(watchTimer);
    watchTimer = undefined;
  }
}

function selectQWizard() {
  queryBuilder = parseXml("<query-builder/>");
  var dialog = new ActiveXObject("Qortools.QORDialog");
  var result = dialog.showModalDialog(pageFolder() + "qwizard.htm", queryBuilder,
      "center: yes; resizable: no; dialogWidth: 680; dialogHeight: 423");
  qwizard = result === true;
  if (qwizard) search();
}

function selectDocFilter() {
  if (docFilterPopup) return;
  queryBuilder = parseXml("<query-builder/>");
  var popup = new ActiveXObject("Qortools.QORPopup");
  docFilterPopup = popup;
  popup.document.location = pageFolder() + "DocFilter.htm";
  var poll = setInterval(function () {
    var doc, win;
    try {
      doc = popup.document;
      win = doc.defaultView;
      if (doc.readyState != "complete" || !win.qorInitialized) return;
    } catch (e) {
      return;
    }
    clearInterval(poll);
    popup.show(0, 30, doc.body.scrollWidth, doc.body.scrollHeight, document.getElementById("btnDocFilter"));
    // Closed before the first check (a focus loss) counts as closed.
    var seenOpen = popup.isOpen;
    var check = setInterval(function () {
      var open = popup.isOpen;
      if (open) seenOpen = true;
      if ((!seenOpen || open) && win.endPopup === null) return;
      clearInterval(check);
      popup.hide();
      var chosen = win.endPopup === true;
      win.terminate(queryBuilder);
      docFilterPopup = null;
      if (chosen) {
        docFilters = true;
        search();
      }
    }, 200);
  }, 50);
}
