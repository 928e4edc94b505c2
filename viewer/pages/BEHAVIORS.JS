// The stream page's elements: the deck of cards, the cards, the glance,
// the navigation arrows, the footer and the progress meter.

function streamChanged(stream) {
  stream.dispatchEvent(new CustomEvent("streamchange"));
}

class LumoraStream extends HTMLElement {
  constructor() {
    super();
    this._streamSize = 0;
    this._deckSize = 20;
    this._docOffset = 0;
    this._docs = null;
    this._resizeTimer = undefined;
  }
  connectedCallback() {
    var size = parseInt(this.getAttribute("deckSize"), 10);
    if (size > 0) this._deckSize = size;
    this.buildDeck();
    var stream = this;
    window.addEventListener("resize", function () {
      clearTimeout(stream._resizeTimer);
      stream._resizeTimer = setTimeout(function () { stream.layout(); }, 400);
    });
    if (document.readyState == "loading")
      document.addEventListener("DOMContentLoaded", function () { stream.layout(); });
    else
      this.layout();
  }
  get streamSize() { return this._streamSize; }
  set streamSize(value) {
    this._streamSize = Number(value) || 0;
    streamChanged(this);
  }
  get deckSize() { return this._deckSize; }
  set deckSize(value) {
    value = parseInt(value, 10);
    if (!(value > 0)) return;
    this._deckSize = value;
    this.buildDeck();
    this.layout();
    this.loadCards();
    streamChanged(this);
  }
  get docOffset() { return this._docOffset; }
  set docOffset(value) {
    var count = this._docs ? this._docs.length : 0;
    value = Math.floor(Number(value) || 0);
    this._docOffset = count ? Math.max(0, Math.min(value, count - 1)) : 0;
    this.loadCards();
    streamChanged(this);
  }
  get docs() { return this._docs; }
  set docs(value) {
    this._docs = value || null;
    if (this._docs) this._docs.view = this;
    var glance = document.getElementById("glance");
    if (glance) glance.selection = null;
    this.docOffset = 0;
  }
  get largest() {
    return this._docs && this._docs.length ? this._docs.length - 1 : 0;
  }
  deleteDocs(count) {
    var glance = document.getElementById("glance");
    if (glance) glance.selection = null;
    this._streamSize -= count;
    this.docOffset = this._docOffset;
  }
  cards() {
    return Array.from(this.children).filter(function (c) { return c.localName == "lumora-card"; });
  }
  buildDeck() {
    for (var i = 0; i < this._deckSize; i++) {
      if (this.querySelector("#card" + i)) continue;
      var card = document.createElement("lumora-card");
      card.id = "card" + i;
      card.className = "card";
      card.index = i;
      card.style.zIndex = String(-i + 1000);
      this.appendChild(card);
    }
    var deckSize = this._deckSize;
    this.cards().forEach(function (card) {
      if (card.index >= deckSize) {
        card.doc = null;
        card.style.display = "none";
      }
    });
  }
  layout() {
    var W = this.clientWidth, H = this.clientHeight;
    if (!W || !H) return;
    var cellArea = W * H * 0.12;
    var cellHeight = Math.sqrt(cellArea / 1.618);
    var cellWidth = cellHeight * 1.618;
    var arcWidth = Math.floor(W - cellWidth), arcHeight = Math.floor(H - cellHeight);
    var n = this._deckSize;
    var depth = n > 20 ? n : 20;
    this.cards().forEach(function (card) {
      var i = card.index;
      if (i >= n) return;
      var t = n >= 10 ? 1 - i / (n - 1) : 1 - i / (n + 10);
      var z = 20 / ((1 - t) * depth + 20);
      card.style.left = t * z * arcWidth + "px";
      card.style.top = (2 * t / (1 + t)) * z * arcHeight + "px";
      card.style.width = z * cellWidth + "px";
      card.style.height = z * cellHeight + "px";
      card.layoutContents();
    });
  }
  loadCards() {
    var docs = this._docs, offset = this._docOffset, n = this._deckSize;
    this.cards().forEach(function (card) {
      if (card.index >= n) return;
      var j = offset + card.index;
      var doc = null;
      if (docs && j < docs.length) doc = docs[j] || docs.loadDocument(j);
      card.doc = doc;
    });
  }
}

class LumoraCard extends HTMLElement {
  constructor() {
    super();
    this._doc = null;
    this._hovering = false;
    this._fadeTimer = undefined;
    this._faded = [];
    this.built = false;
  }
  connectedCallback() {
    if (this._wired) return;
    this._wired = true;
    var card = this;
    this.addEventListener("mouseenter", function (e) {
      if (card._tip && e.relatedTarget === card._tip) return;
      card.hovering = true;
    });
    this.addEventListener("mouseleave", function () { card.hovering = false; });
    this.addEventListener("click", function (e) {
      if (!card._doc) return;
      window.event = e;
      card._doc.docs.select(card._doc, false);
    });
    this.addEventListener("dblclick", function (e) {
      if (!card._doc) return;
      window.event = e;
      if (!card._doc.getSelected()) card._doc.docs.select(card._doc, false);
      card._doc.view();
    });
    this.addEventListener("contextmenu", function (e) {
      if (!card._doc) return;
      e.preventDefault();
      window.event = e;
      card._doc.docs.select(card._doc, true);
      card._doc.docs.showContextMenu(card._doc);
    });
  }
  get doc() { return this._doc; }
  set doc(value) {
    value = value || null;
    if (value === this._doc) {
      this.refreshColour();
      return;
    }
    if (this._doc) this._doc.putCard(null);
    this._doc = value;
    if (value) value.putCard(this);
    this.render();
    this.style.display = value ? "block" : "none";
    if (!value) this.hovering = false;
    else if (this.matches(":hover")) this.hovering = true;
  }
  get hovering() { return this._hovering; }
  set hovering(value) {
    value = !!value;
    if (value == this._hovering) return;
    this._hovering = value;
    this.refreshColour();
    var glance = document.getElementById("glance");
    clearTimeout(this._fadeTimer);
    if (value) {
      if (glance && this._doc) glance.selection = [this._doc];
      var card = this;
      if (cardTransitions) this._fadeTimer = setTimeout(function () { card.fadeFront(); }, 500);
    } else {
      this._faded.forEach(function (c) { c.conceal(c, false); });
      this._faded = [];
    }
  }
  fadeFront() {
    var mine = this.getBoundingClientRect();
    var cards = this.parentNode.cards ? this.parentNode.cards() : [];
    for (var i = this.index - 1; i >= 0; i--) {
      var front = cards.filter(function (c) { return c.index == i; })[0];
      if (!front || !front._doc) continue;
      var r = front.getBoundingClientRect();
      var overlap = Math.min(mine.bottom, r.bottom) - Math.max(mine.top, r.top);
      var across = Math.min(mine.right, r.right) - Math.max(mine.left, r.left);
      if (across > 0 && overlap >= mine.height / 10) {
        front.conceal(front, true);
        this._faded.push(front);
      }
    }
  }
  conceal(card, conceal) {
    if (card._contents) card._contents.style.opacity = conceal ? "0.2" : "1";
  }
  expose() {
    this.conceal(this, false);
  }
  build() {
    if (this.built) return;
    this.built = true;
    var contents = document.createElement("div");
    contents.className = "cardContents";
    this._title = document.createElement("div");
    this._title.className = "cardTitle";
    this._thumbnail = document.createElement("img");
    this._thumbnail.className = "cardThumbnail";
    this._glyph = document.createElement("img");
    this._glyph.className = "cardGlyph";
    // The desktop's icon of the document's file, sized to its picture.
    this._systemGlyph = document.createElement("object");
    this._systemGlyph.className = "cardSystemGlyph";
    this._systemGlyph.setAttribute("classid", "clsid:744CAFFD-CA8B-43CD-B629-309873B8C69C");
    contents.appendChild(this._title);
    contents.appendChild(this._thumbnail);
    contents.appendChild(this._glyph);
    contents.appendChild(this._systemGlyph);
    this._tip = document.createElement("div");
    this._tip.className = "cardDateTip";
    this.appendChild(contents);
    this.appendChild(this._tip);
    this._contents = contents;
    this.layoutContents();
  }
  layoutContents() {
    if (!this._contents) return;
    var height = this._contents.clientHeight;
    var size = Math.max(8, Math.min(16, height * 0.18));
    this._contents.style.fontSize = size + "px";
    this._thumbnail.style.height = height * 0.6 + "px";
  }
  render() {
    var doc = this._doc;
    if (!doc) return;
    this.build();
    this._title.textContent = doc.title;
    if (doc.mailClient) {
      this._glyph.src = doc.getGlyph();
      this._glyph.style.display = "block";
      doc.glyphTooltip = Number(doc.numAttachments) > 0 ?
          "Email Attachment(s):\n" + String(doc.attachmentInfo || "").split("|").join("\n") : doc.contentType;
    } else {
      this._glyph.style.display = "none";
      doc.glyphTooltip = doc.contentType;
    }
    this._glyph.title = doc.glyphTooltip;
    // Another server's url names no file here.
    this.showSystemGlyph(doc.mailClient || !doc.isLocal() ? "" : doc.url);
    this.showThumbnail(doc.getThumbnail());
    var stream = this.parentNode;
    var front = stream && stream.querySelector && stream.querySelector("#card" + (this.index - 1));
    var frontCaption = front && front.doc ? front.doc.caption : null;
    this._tip.textContent = doc.caption;
    this._tip.style.display = frontCaption == doc.caption ? "none" : "block";
    this.refreshColour();
  }
  showSystemGlyph(path) {
    var glyph = this._systemGlyph;
    var size = {width: 0, height: 0};
    try {
      if (path) {
        // Through the control itself: an element made by script forwards
        // no properties to it, so "glyph.path" would stay on the element.
        var control = glyph.object;
        control.path = path;
        size = {width: control.width, height: control.height};
      }
    } catch (e) {
      // No control in this page's host: the card shows no system icon.
    }
    glyph.title = this._doc ? this._doc.glyphTooltip : "";
    glyph.style.width = (size ? size.width : 0) + "px";
    glyph.style.height = (size ? size.height : 0) + "px";
  }
  showThumbnail(url) {
    if (!this._thumbnail) return;
    if (url) this._thumbnail.src = localPath(url) ? "file://" + encodeURI(url) : url;
    else this._thumbnail.removeAttribute("src");
  }
  setThumbnail(url) {
    this.showThumbnail(url);
  }
  updateGlance() {
    var glance = document.getElementById("glance");
    if (glance && this._doc) glance.selection = [this._doc];
  }
  refreshColour() {
    if (!this._contents) return;
    var doc = this._doc;
    var colour = "#ffffff";
    if (doc && doc.getSelected()) colour = "#cfcfcf";
    else if (this._hovering) colour = "#fffacf";
    else if (doc && doc.future) colour = "#fffaf0";
    this._contents.style.backgroundColor = colour;
  }
}

class LumoraGlance extends HTMLElement {
  constructor() {
    super();
    this._selection = null;
  }
  get selection() { return this._selection; }
  set selection(value) {
    this._selection = value && value.length ? value : null;
    this.render();
    var stream = document.getElementById("stream");
    var docs = stream && stream.docs;
    var glance = this;
    if (!this._selection && docs && docs.selection && docs.selection.size) {
      setTimeout(function () {
        if (!glance._selection && docs.selection.size) glance.selection = Array.from(docs.selection.keys());
      }, 50);
    }
  }
  line(className, text) {
    var div = document.createElement("div");
    div.className = className;
    div.textContent = text;
    this.appendChild(div);
    return div;
  }
  render() {
    this.textContent = "";
    var selection = this._selection;
    this.style.display = selection ? "block" : "none";
    if (!selection) return;
    var glance = this;
    if (selection.length == 1) {
      var doc = selection[0];
      this.style.backgroundColor = doc.getSelected() ? "#eeeeee" : "#ffffff";
      // Titles and summaries come from mail, feeds and remote servers:
      // they are shown as text, never read as markup.
      var title = this.line("glanceTitleText", doc.title);
      title.addEventListener("click", function () { doc.view(); });
      if (!/^lumora\/eos/i.test(doc.contentType)) {
        var ops = this.line("glanceOperationText", doc.getSelected() ? "Operations" : "Click on document to select it");
        if (doc.getSelected()) ops.addEventListener("click", function () { doc.docs.showContextMenu(doc); });
      }
      var date = this.line("glanceInfoText", "");
      var label = document.createElement("i");
      label.textContent = "Date: ";
      date.appendChild(label);
      var when;
      try {
        when = String(timeUtility().format(doc.date, "%c"));
      } catch (e) {
        when = isNaN(doc.date.getTime()) ? "" : doc.date.toLocaleString();
      }
      date.appendChild(document.createTextNode(when));
      if (doc.mailClient) {
        if (/^s/i.test(fileNameOf(doc.url))) this.line("glanceInfoText", "To: " + doc.to);
        else this.line("glanceInfoText", "From: " + doc.from);
      }
      var thumbnail = document.createElement("img");
      var tn = doc.tnAttributes.url;
      if (tn) thumbnail.src = localPath(tn) ? "file://" + encodeURI(tn) : tn;
      thumbnail.addEventListener("click", function () { doc.view(); });
      this.appendChild(thumbnail);
      this.line("glanceSummaryText", doc.summary);
      if (doc.retrieving && doc.retrieving.progress < doc.retrieving.progressMax) {
        var meter = document.createElement("lumora-progressmeter");
        meter.progressMax = doc.retrieving.progressMax;
        meter.progress = doc.retrieving.progress;
        this.appendChild(meter);
        var cancel = document.createElement("button");
        cancel.textContent = "Cancel";
        cancel.addEventListener("click", function () { doc.abortDocument(); });
        this.appendChild(cancel);
      }
    } else {
      this.style.backgroundColor = "#eeeeee";
      this.line("glanceTitleText", selection.length + " Documents Selected");
      var operations = this.line("glanceOperationText", "Operations");
      operations.addEventListener("click", function () { selection[0].docs.showContextMenu(selection[0]); });
      selection.forEach(function (doc) { glance.line("glanceInfoText", doc.title); });
    }
  }
}

class LumoraNavigation extends HTMLElement {
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    var nav = this;
    var actions = [
      ["jumpToEnd.gif", function (s) { return s.largest; }],
      ["pageToEnd.gif", function (s) { return s.docOffset + s.deckSize; }],
      ["scrollToEnd.gif", function (s) { return s.docOffset + 1; }],
      ["scrollToStart.gif", function (s) { return s.docOffset - 1; }],
      ["pageToStart.gif", function (s) { return s.docOffset - s.deckSize; }],
      ["jumpToStart.gif", function (s) { return 0; }]
    ];
    this.upper = document.createElement("div");
    this.lower = document.createElement("div");
    this.lower.style.marginTop = "15px";
    actions.forEach(function (action, i) {
      var img = document.createElement("img");
      img.src = action[0];
      img.alt = action[0];
      img.style.cursor = "pointer";
      img.addEventListener("click", function () {
        var stream = document.getElementById("stream");
        stream.docOffset = action[1](stream);
      });
      (i < 3 ? nav.upper : nav.lower).appendChild(img);
    });
    this.appendChild(this.upper);
    this.appendChild(this.lower);
    var stream = document.getElementById("stream");
    if (stream) stream.addEventListener("streamchange", function () { nav.update(stream); });
    this.update(stream);
  }
  update(stream) {
    var count = stream && stream.docs ? stream.docs.length : 0;
    this.upper.style.visibility = !count || stream.docOffset >= count - 1 ? "hidden" : "visible";
    this.lower.style.visibility = !count || stream.docOffset == 0 ? "hidden" : "visible";
  }
}

class LumoraFooter extends HTMLElement {
  connectedCallback() {
    var footer = this;
    var stream = document.getElementById("stream");
    if (stream) stream.addEventListener("streamchange", function () { footer.update(stream); });
    this.update(stream);
  }
  update(stream) {
    var docs = stream && stream.docs;
    if (!docs) this.textContent = "";
    else if (!docs.length) this.textContent = "0 Documents returned";
    else
      this.textContent = "Documents " + (stream.docOffset + 1) + " - " +
          Math.min(docs.length, stream.docOffset + stream.deckSize) + " of " + stream.streamSize;
    // Documents of other servers that the page cannot read: one line, not
    // a box for each.
    if (docs && docs.unreadable)
      this.textContent += " (" + docs.unreadable + (docs.unreadable == 1 ? " document" : " documents") +
          " could not be read)";
  }
}

class LumoraProgressMeter extends HTMLElement {
  constructor() {
    super();
    this._progress = 0;
    this._progressMax = 100;
  }
  get progress() { return this._progress; }
  set progress(value) {
    this._progress = Math.max(0, Number(value) || 0);
    this.render();
  }
  get progressMax() { return this._progressMax; }
  set progressMax(value) {
    value = Number(value) || 0;
    this._progressMax = value > 0 ? value : 100;
    this.render();
  }
  render() {
    var percent = Math.floor(this._progress / this._progressMax * 100) + "%";
    this.textContent = "";
    var bar = document.createElement("div");
    bar.style.width = percent;
    bar.style.backgroundColor = "blue";
    bar.style.color = "white";
    bar.style.textAlign = "center";
    bar.textContent = percent;
    this.appendChild(bar);
  }
}

customElements.define("lumora-stream", LumoraStream);
customElements.define("lumora-card", LumoraCard);
customElements.define("lumora-glance", LumoraGlance);
customElements.define("lumora-navigation", LumoraNavigation);
customElements.define("lumora-footer", LumoraFooter);
customElements.define("lumora-progressmeter", LumoraProgressMeter);
