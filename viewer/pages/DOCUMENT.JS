// The documents of an order response as the stream page shows them: one
// array per response, whose TidewellDocument objects are built when a card
// or a selection first needs them.

function xpathText(context, path) {
  var doc = context.ownerDocument || context;
  var result = doc.evaluate(path, context, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null);
  return result.singleNodeValue ? result.singleNodeValue.textContent : null;
}

function xpathNode(context, path) {
  var doc = context.ownerDocument || context;
  return doc.evaluate(path, context, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
}

function xpathNodes(context, path) {
  var doc = context.ownerDocument || context;
  var result = doc.evaluate(path, context, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  var nodes = [];
  for (var i = 0; i < result.snapshotLength; i++) nodes.push(result.snapshotItem(i));
  return nodes;
}

function parseResponse(text) {
  var doc = new DOMParser().parseFromString(text, "application/xml");
  if (!doc.documentElement || doc.getElementsByTagName("parsererror").length) return null;
  return doc;
}

// The order's own entries: a remote server's answer sits whole inside its
// entry, and nothing in it may stand for another entry or the merge.
var ORDER_SEARCHES = "/*/server[not(@merged)]//command[@name='Search']";

function getStreamSize(response) {
  var text = xpathText(response, "/*/server[@merged]/stream-size");
  if (text === null) text = xpathText(response, ORDER_SEARCHES + "/results/stream-size");
  if (text === null) return 0;
  var size = parseInt(text, 10);
  return isNaN(size) ? 0 : size;
}

function buildServerMap(response) {
  var servers = new Map();
  xpathNodes(response, "/*/server[not(@merged)]").forEach(function (node) {
    var server = {
      name: node.getAttribute("name"),
      url: node.getAttribute("url") || "",
      protocol: node.getAttribute("protocol") || "",
      cookie: ""
    };
    if (server.protocol == "soap") {
      var set = xpathNode(node, "shuttle-response/command-set");
      server.cookie = (set && set.getAttribute("servlet-cookie")) || "";
    }
    servers.set(server.name, server);
  });
  return servers;
}

function setServerCookies(servers) {
  servers.forEach(function (server) {
    if (server.protocol != "soap" || !server.cookie) return;
    try {
      new ActiveXObject("Qortools.Cookie").setCookie(server.url, "", server.cookie);
    } catch (e) {
    }
  });
}

function buildDocArray(response) {
  var docs = [];
  try {
    var monitor = new ActiveXObject("qorTMonitor.ThumbnailMonitorAccessor");
    if (monitor.jitEnabled) docs.thumbnailMonitor = monitor;
  } catch (e) {
  }
  docs.servers = buildServerMap(response);
  setServerCookies(docs.servers);
  docs.serverName = null;
  docs.serverNode = xpathNode(response, "/*/server[@merged]");
  var nodes = [];
  if (docs.serverNode) {
    // The merge names each document's server first among its attributes;
    // a document without them names none and cannot be shown.
    nodes = xpathNodes(docs.serverNode, "document");
  } else {
    var entry = xpathNode(response, "/*/server[not(@merged)][.//command[@name='Search']//documents]");
    docs.serverNode = entry && xpathNode(entry, ".//command[@name='Search']//documents");
    if (docs.serverNode) {
      docs.serverName = entry.getAttribute("name");
      nodes = xpathNodes(docs.serverNode, "document");
    }
  }
  docs.response = response;
  docs.nodes = nodes.filter(function (node) { return docs.serverName || mergedServerName(node); });
  docs.unreadable = nodes.length - docs.nodes.length;
  for (var i = 0; i < docs.nodes.length; i++) docs.push(null);
  docs.selection = new Map();
  docs.singleSelection = false;
  docs.selectionAnchor = null;
  docs.view = null;
  docs.loadDocument = loadDocument;
  docs.select = select;
  docs.buildContextMenu = buildContextMenu;
  docs.executeContextMenuCommand = executeContextMenuCommand;
  docs.showContextMenu = showContextMenu;
  docs.jitThumbnailActivity = jitThumbnailActivity;
  return docs;
}

// One for the page: each object made costs lookups of its class.
function timeUtility() {
  if (!timeUtility.object) timeUtility.object = new ActiveXObject("qortools.TimeUtility");
  return timeUtility.object;
}

function userSettings() {
  if (!userSettings.object) userSettings.object = new ActiveXObject("QORProperties.Properties");
  return userSettings.object;
}

function isEmail(path) {
  try {
    var folder = path.replace(/\\/g, "/").split("/").slice(0, -2).join("/").toLowerCase();
    var mail = String(userSettings().getUserEmailPath()).replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
    if (folder && folder == mail) return String(userSettings().getAttributeByPath("email", "client-name"));
  } catch (e) {
  }
  return "";
}

function shellRun(path) {
  try {
    new ActiveXObject("Shell.Application").ShellExecute(path, "", "", "open", 1);
  } catch (e) {
  }
}

function mergedServerName(node) {
  return xpathText(node, "meta-data[1]/attributes[1]/attribute[1][name='server']/value");
}

function loadDocument(offset) {
  if (offset < 0 || offset >= this.length) throw new Error("document out of range");
  var node = this.nodes[offset];
  try {
    this[offset] = new TidewellDocument(this, node);
  } catch (e) {
    // Once per response: a deck asks for every card again.
    if (!this.alerted) {
      this.alerted = true;
      alert("An error occured {0} while processing document " + offset +
            (node ? "\n" + new XMLSerializer().serializeToString(node) : ""));
    }
    throw e;
  }
  return this[offset];
}

function attributeText(node, name) {
  return xpathText(node, "descendant::attribute[name='" + name + "']/value");
}

function fileNameOf(url) {
  return String(url || "").replace(/\\/g, "/").split("/").pop();
}

function localPath(address) {
  return /^[A-Za-z]:/.test(address) || /^\\\\/.test(address) || address.charAt(0) == "/";
}

function TidewellDocument(docs, node) {
  this.docs = docs;
  this.node = node;
  this.id = attributeText(node, "id");
  this.catalogType = attributeText(node, "catalog-type");
  this.contentType = attributeText(node, "content-type") || "";
  var time = attributeText(node, "creation-time") || "";
  var stamp = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/.exec(time);
  this.creationTime = stamp ? stamp[0].replace("T", " ") + " UTC" : time;
  this.from = attributeText(node, "from") || "";
  this.to = attributeText(node, "to") || "";
  this.locked = attributeText(node, "locked") == "true";
  this.locker = attributeText(node, "locker");
  this.numAttachments = attributeText(node, "num-attachments");
  this.attachmentInfo = attributeText(node, "attachment-info");
  this.url = attributeText(node, "url") || "";
  this.owner = attributeText(node, "owner");
  this.subject = attributeText(node, "subject");
  this.ops = xpathNodes(node, "operations/operation").map(function (op) { return op.textContent; });
  this.summary = attributeText(node, "summary") || attributeText(node, "vdksummary") || "";
  // A merged response names each document's server first among its
  // attributes; what a server wrote on the element itself is its own say.
  this.serverName = docs.serverName || mergedServerName(node);
  if (!this.serverName) throw new Error("document without server");
  // A server the response does not list is nobody's computer here: its
  // documents take no file commands and open no path.
  this.serverInfo = docs.servers.get(this.serverName) || { name: this.serverName, url: "", protocol: "", cookie: "" };
  var tn = xpathNode(node, "descendant::tn-attributes");
  this.tnAttributes = {
    id: tn ? tn.getAttribute("id") : null,
    stock: tn ? tn.getAttribute("type") == "stock" : false,
    height: tn ? Number(tn.getAttribute("height")) : 0,
    version: tn ? tn.getAttribute("time") : null,
    url: "",
    retrieving: false
  };
  var rank = parseInt(attributeText(node, "rank"), 10);
  this.relevance = isNaN(rank) ? 0 : rank / 10;
  this.read = /read=true/i.test(attributeText(node, "property-list") || "");
  this.title = attributeText(node, "title");
  if (this.title === null) this.title = fileNameOf(this.url);
  this.date = new Date(this.creationTime.replace(/-/g, " "));
  if (isNaN(this.date.getTime())) this.date = new Date(this.creationTime.replace(/-/g, "/"));
  try {
    this.caption = String(timeUtility().format(this.date, "%x"));
  } catch (e) {
    this.caption = isNaN(this.date.getTime()) ? "???" : this.date.toLocaleDateString();
  }
  this.future = this.date.getTime() > Date.now();
  this.card = null;
  this.retrieving = null;
  this.glyphTooltip = "";
  this.mailClient = this.isLocal() ? isEmail(this.url) : "";
  if (this.mailClient) this.title = this.subject || "No subject";
  this.tnAttributes.url = this.initialThumbnail();
}

TidewellDocument.prototype.isLocal = function () {
  var protocol = this.serverInfo.protocol;
  return protocol == "ci" || protocol == "com";
};

TidewellDocument.prototype.initialThumbnail = function () {
  var protocol = this.serverInfo.protocol;
  if (protocol == "com" || protocol == "ci") {
    var id = String(this.id || "");
    try {
      // Asked once per response: the service is another process, and a
      // deck's cards would ask it one after another.
      if (this.docs.applicationDataPath === undefined)
        this.docs.applicationDataPath = String(new ActiveXObject("QorLumoraSvc.SystemProperties").getApplicationDataPath());
      var data = this.docs.applicationDataPath;
      var path = data.replace(/\/+$/, "") + "/thumbnails/" + this.catalogType + "/" +
          id.slice(-3) + "/" + id.slice(0, -3) + ".jpg";
      if (fileExists(path)) return path;
    } catch (e) {
    }
    try {
      return String(this.mimeTypes().getDefaultThumbnail(this.contentType));
    } catch (e) {
      return "generic-tn.png";
    }
  }
  if (protocol == "quickbooks" || protocol == "shuttle") return "generic-tn.png";
  if (protocol == "jabber") return "";
  return this.serverInfo.url + "tidewells/gtn?did=" + this.id + "&time=" + this.tnAttributes.version;
};

function fileExists(path) {
  try {
    if (!fileExists.object) fileExists.object = new ActiveXObject("Scripting.FileSystemObject");
    return !!fileExists.object.FileExists(path);
  } catch (e) {
    return false;
  }
}

TidewellDocument.prototype.mimeTypes = function () {
  if (!TidewellDocument.prototype.mimeTypesObject)
    TidewellDocument.prototype.mimeTypesObject = new ActiveXObject("Qortools.MimeTypes");
  return TidewellDocument.prototype.mimeTypesObject;
};

TidewellDocument.prototype.offset = function () {
  return this.docs.indexOf(this);
};

TidewellDocument.prototype.getThumbnail = function () {
  var tn = this.tnAttributes;
  if (!tn.url && !tn.retrieving && retrievalManager) {
    tn.retrieving = true;
    retrievalManager.getThumbnail(this.serverName, tn.id, tn.version, tn.stock, this);
  }
  return tn.url;
};

TidewellDocument.prototype.setThumbnail = function (url) {
  this.tnAttributes.url = url;
  this.tnAttributes.retrieving = false;
  if (this.card && this.card.doc === this) this.card.showThumbnail(url);
};

TidewellDocument.prototype.getDocument = function () {
  if (!this.retrieving) {
    this.retrieving = { progress: 0, progressMax: 0 };
    retrievalManager.getDocument(this.serverName, this.id, this);
  }
  return this.downloaded;
};

TidewellDocument.prototype.abortDocument = function () {
  retrievalManager.abortDocument(this.serverName, this.id, this);
  this.onProgress(0, 0);
  this.retrieving = null;
};

TidewellDocument.prototype.setDocument = function (url) {
  this.downloaded = url;
  this.retrieving = null;
  this.view();
};

TidewellDocument.prototype.onProgress = function (progress, progressMax) {
  if (this.retrieving) {
    this.retrieving.progress = progress;
    this.retrieving.progressMax = progressMax;
  }
  var glance = document.getElementById("glance");
  if (glance && glance.selection && glance.selection.length == 1 && glance.selection[0] === this)
    glance.selection = glance.selection;
};

// A document of this computer opens at its path; any other's url is the
// remote server's, and only the copy the retrieval cache downloaded is
// opened, through the desktop's handler of its type.
TidewellDocument.prototype.view = function () {
  if (this.isLocal()) {
    if (this.url) shellRun(this.url);
    return;
  }
  if (this.downloaded) {
    shellRun(this.downloaded);
    return;
  }
  this.getDocument();
};

TidewellDocument.prototype.getGlyph = function () {
  if (this.mailClient) {
    var outgoing = /^s/i.test(fileNameOf(this.url));
    var attached = Number(this.numAttachments) > 0;
    return (outgoing ? "mailOut" : "mailIn") + (attached ? "Attach" : "") + ".gif";
  }
  try {
    return String(this.mimeTypes().getGlyph(this.contentType));
  } catch (e) {
    return "generic-gf.png";
  }
};

TidewellDocument.prototype.getCard = function () {
  return this.card;
};

TidewellDocument.prototype.putCard = function (card) {
  var monitor = this.docs.thumbnailMonitor;
  var had = !!this.card;
  this.card = card;
  if (!monitor) return;
  try {
    if (had && !card) {
      monitor.dequeueJITRequest(this.url, this.id, this.catalogType);
    } else if (!had && card) {
      var tn = this.tnAttributes.url;
      // Only this computer's files get a thumbnail made here.
      if (this.isLocal() && !/^[A-Za-z]:/.test(tn) && !/^\\\\/.test(tn) && tn.charAt(0) != "/" &&
          monitor.isThumbnailable(this.url))
        monitor.queueJITRequest(this.url, this.id, this.catalogType);
    }
  } catch (e) {
  }
};

TidewellDocument.prototype.getSelected = function () {
  return this.docs.selection.has(this);
};

TidewellDocument.prototype.putSelected = function (selected) {
  if (selected) this.docs.selection.set(this, true);
  else this.docs.selection.delete(this);
  if (this.card && this.card.doc === this) this.card.refreshColour();
};

function select(doc, rightClick) {
  var docs = this;
  var event = window.event || {};
  var shift = !!event.shiftKey, ctrl = !!event.ctrlKey;
  if (docs.singleSelection) {
    if (rightClick && doc.getSelected()) return;
    var was = doc.getSelected();
    Array.from(docs.selection.keys()).forEach(function (d) { if (d !== doc) d.putSelected(false); });
    doc.putSelected(!was);
    return;
  }
  if (!shift) docs.selectionAnchor = doc;
  if (shift) {
    var anchor = docs.selectionAnchor || docs[0] || docs.loadDocument(0);
    var from = Math.min(anchor.offset(), doc.offset()), to = Math.max(anchor.offset(), doc.offset());
    if (!ctrl) Array.from(docs.selection.keys()).forEach(function (d) {
      var at = d.offset();
      if (at < from || at > to) d.putSelected(false);
    });
    for (var i = from; i <= to; i++) (docs[i] || docs.loadDocument(i)).putSelected(true);
  } else if (ctrl) {
    doc.putSelected(rightClick ? true : !doc.getSelected());
  } else {
    if (rightClick && doc.getSelected()) return;
    Array.from(docs.selection.keys()).forEach(function (d) { if (d !== doc) d.putSelected(false); });
    doc.putSelected(true);
  }
  var glance = document.getElementById("glance");
  if (glance) glance.selection = Array.from(docs.selection.keys());
}

function buildContextMenu(doc) {
  var docs = this;
  try {
    if (!docs.selection.size) return null;
    var targets = document.implementation.createDocument(null, "targets", null);
    var cancelled = false;
    // The menu's commands act on the targets themselves: a remote card's url
    // is whatever its server wrote, so a selection holding one gets none.
    docs.selection.forEach(function (yes, selected) {
      if (!selected.url || !selected.isLocal()) cancelled = true;
      var target = targets.createElement("target");
      target.textContent = selected.url;
      if (selected === doc) target.setAttribute("primary", "");
      targets.documentElement.appendChild(target);
    });
    if (cancelled) return null;
    var menu = new ActiveXObject("qortools.ContextMenuHelper");
    menu.targetPath = new XMLSerializer().serializeToString(targets);
    var menuXML = menu.menuXML;
    var text = typeof menuXML == "string" ? menuXML : menuXML.xml;
    var items = new DOMParser().parseFromString(text, "application/xml");
    docs.selection.forEach(function (yes, selected) { selected.customizeContextMenu(items); });
    var written = new XMLSerializer().serializeToString(items);
    // The helper takes back its own document, not text.
    if (typeof menuXML == "string") {
      menu.menuXML = written;
    } else {
      menuXML.loadXML(written);
      menu.menuXML = menuXML;
    }
    return menu;
  } catch (e) {
    return null;
  }
}

function showContextMenu(doc) {
  var menu = this.buildContextMenu(doc);
  if (!menu) return;
  try {
    var command = menu.show();
    if (command) this.executeContextMenuCommand(menu, command);
  } catch (e) {
  }
}

function executeContextMenuCommand(menu, command) {
  var docs = this;
  var selected = Array.from(docs.selection.keys());
  var before = docs.length;
  selected.forEach(function (d) { d.preProcessCommand(command); });
  try {
    menu.doCommand(command);
  } catch (e) {
  }
  selected.forEach(function (d) { d.postProcessCommand(command); });
  if (docs.length < before && docs.view) docs.view.deleteDocs(before - docs.length);
}

function menuItemLabel(item) {
  return String(item.getAttribute("label") || item.getAttribute("name") || item.textContent || "")
      .replace(/&/g, "").toLowerCase();
}

TidewellDocument.prototype.customizeContextMenu = function (menu) {
  try {
    var items = xpathNodes(menu, "//item");
    var keep = this.mailClient ? ["open", "delete"] : null;
    var drop = ["cut", "copy", "create shortcut", "rename", "paste"];
    // Only this computer's files take the menu's commands.
    if (!this.isLocal()) keep = [];
    items.forEach(function (item) {
      if (item.hasAttribute("separator")) return;
      var label = menuItemLabel(item);
      if (keep ? keep.indexOf(label) < 0 : drop.indexOf(label) >= 0) item.setAttribute("remove", "");
    });
    var left = items.filter(function (item) { return !item.hasAttribute("remove"); });
    left.forEach(function (item, i) {
      if (!item.hasAttribute("separator")) return;
      var first = i == 0, last = i == left.length - 1;
      var before = !first && left[i - 1];
      var after = !last && left[i + 1];
      if (first || last || (before && before.hasAttribute("separator") && !before.hasAttribute("remove")) ||
          (after && after.hasAttribute("separator")))
        item.setAttribute("remove", "");
    });
  } catch (e) {
    alert(e.message);
  }
};

TidewellDocument.prototype.preProcessCommand = function (command) {
};

function commandVerb(command) {
  if (!command) return "";
  if (typeof command == "string") return command;
  try {
    return String(command.getAttribute ? command.getAttribute("verb") : command.verb || "");
  } catch (e) {
    return "";
  }
}

TidewellDocument.prototype.postProcessCommand = function (command) {
  if (commandVerb(command) != "delete" || !this.isLocal() || fileExists(this.url)) return;
  if (this.mailClient) {
    try {
      new ActiveXObject("QORMonitor.MailManager").deleteMessage(this.url);
    } catch (e) {
    }
  }
  this.deleteDoc();
};

TidewellDocument.prototype.deleteDoc = function () {
  var docs = this.docs;
  var at = this.offset();
  this.putSelected(false);
  if (at < 0) return;
  docs.splice(at, 1);
  docs.nodes.splice(at, 1);
  if (this.node && this.node.parentNode) this.node.parentNode.removeChild(this.node);
};

function jitThumbnailActivity(xml) {
  var docs = this;
  var activity = new DOMParser().parseFromString(xml, "application/xml");
  xpathNodes(activity, "//document-state[@reason = 3 and @success = 'true']").forEach(function (state) {
    var path = state.getAttribute("tpath");
    if (!path || !fileExists(path)) return;
    var url = String(state.getAttribute("path") || "").toLowerCase();
    docs.forEach(function (doc) {
      if (doc && doc.url.toLowerCase() == url) doc.setThumbnail(path);
    });
  });
}
