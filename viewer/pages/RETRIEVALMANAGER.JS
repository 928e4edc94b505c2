// Remote documents and thumbnails through the retrieval cache: one fetch
// per item, shared by everyone who waits for it, and retriever objects
// reused once their fetch ended.

function RetrievalManager(parentElement) {
  this.parentElement = parentElement || document.body;
  this.container = document.createElement("div");
  this.container.style.display = "none";
  this.parentElement.appendChild(this.container);
  this.retrieverMap = new Map();
  this.nextId = 0;
}

RetrievalManager.prototype.request = function (key, listener, setUp) {
  var existing = this.retrieverMap.get(key);
  if (existing) {
    if (existing.path) {
      this.notifyOne(existing, listener);
    } else {
      existing.listeners.push(listener);
    }
    return;
  }
  var retriever = this.getRetriever();
  retriever.listeners = [listener];
  retriever.path = null;
  this.retrieverMap.set(key, retriever);
  setUp(retriever.object);
  retriever.object.fetch();
};

RetrievalManager.prototype.getThumbnail = function (server, id, version, stock, listener) {
  if (!listener || typeof listener.setThumbnail != "function")
    throw new Error("rm_getThumbnail: callbackObject parameter must have an setThumbnail method");
  this.request(server + ":tn:" + id + ":" + version, listener, function (object) {
    object.server = server;
    object.docId = id;
    object.thumbnail = true;
    object.stockThumbnail = stock;
    object.thumbnailVersion = version;
  });
};

RetrievalManager.prototype.getDocument = function (server, id, listener) {
  if (!listener || typeof listener.setDocument != "function")
    throw new Error("rm_getDocument: callbackObject parameter must have an setDocument method");
  this.request(server + ":" + id, listener, function (object) {
    object.server = server;
    object.docId = id;
    object.thumbnail = false;
    object.packetSize = 50;
  });
};

RetrievalManager.prototype.abortDocument = function (server, id, listener) {
  var key = server + ":" + id;
  var retriever = this.retrieverMap.get(key);
  if (!retriever) return;
  retriever.listeners = retriever.listeners.filter(function (l) { return l !== listener; });
  if (retriever.listeners.length) return;
  this.retrieverMap.delete(key);
  try {
    retriever.object.abort();
  } catch (e) {
  }
  retriever.path = null;
  this.retrieverMap.set("available-" + retriever.id, retriever);
};

RetrievalManager.prototype.abort = function () {
  var manager = this;
  Array.from(this.retrieverMap.entries()).forEach(function (entry) {
    var retriever = entry[1];
    if (!retriever.listeners.length) return;
    try {
      retriever.object.abort();
    } catch (e) {
    }
    retriever.listeners = [];
    retriever.path = null;
    manager.retrieverMap.delete(entry[0]);
    manager.retrieverMap.set("available-" + retriever.id, retriever);
  });
};

RetrievalManager.prototype.getRetriever = function () {
  var chosen = null;
  this.retrieverMap.forEach(function (retriever, key) {
    if (!chosen && key.indexOf("available-") == 0) chosen = key;
  });
  if (!chosen) {
    this.retrieverMap.forEach(function (retriever, key) {
      if (!retriever.listeners.length) chosen = key;
    });
  }
  if (chosen) {
    var retriever = this.retrieverMap.get(chosen);
    this.retrieverMap.delete(chosen);
    return retriever;
  }
  return this.createRetriever();
};

RetrievalManager.prototype.createRetriever = function () {
  var manager = this;
  var retriever = { id: "retriever" + this.nextId++, listeners: [], path: null };
  retriever.object = new ActiveXObject("QorCache.Retriever");
  retriever.relay = new EventRelay("stateChange", function (state) {
    if (state == 2) manager.notify(retriever);
  });
  retriever.relay.setObject(retriever.object);
  retriever.object.attachEvent("onProgress", function (progress, progressMax) {
    retriever.listeners.forEach(function (listener) {
      if (typeof listener.onProgress == "function") listener.onProgress(progress, progressMax);
    });
  });
  return retriever;
};

RetrievalManager.prototype.notifyOne = function (retriever, listener) {
  if (retriever.object.thumbnail) listener.setThumbnail(retriever.path);
  else listener.setDocument(retriever.path);
};

RetrievalManager.prototype.notify = function (retriever) {
  retriever.path = String(retriever.object.path);
  var listeners = retriever.listeners;
  retriever.listeners = [];
  var manager = this;
  listeners.forEach(function (listener) { manager.notifyOne(retriever, listener); });
};
