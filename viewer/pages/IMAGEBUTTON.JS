// The image buttons of the query page: a button drawn by its pictures for
// the states up, down and hover (and disabled, when given). With the
// attribute "default", an Enter key anywhere in the document clicks it.

function falseText(value) {
  return /^(false|no|off|0)$/i.test(String(value));
}

class LumoraImageButton extends HTMLElement {
  constructor() {
    super();
    this._pressed = false;
    this._qorDisabled = false;
    this._built = false;
  }
  static get observedAttributes() { return ["disabled"]; }
  attributeChangedCallback() { this.refreshUp(); }
  get imgUp() { return this.getAttribute("imgUp"); }
  get imgDown() { return this.getAttribute("imgDown"); }
  get imgHover() { return this.getAttribute("imgHover"); }
  get imgDisabled() { return this.getAttribute("imgDisabled"); }
  get disabled() { return this.hasAttribute("disabled"); }
  set disabled(value) {
    if (value) this.setAttribute("disabled", "");
    else this.removeAttribute("disabled");
  }
  get qorDisabled() { return this._qorDisabled; }
  set qorDisabled(value) {
    this._qorDisabled = !falseText(value);
    this.disabled = this._qorDisabled;
  }
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    var button = this;
    if (getComputedStyle(this).position == "static") this.style.position = "relative";
    this.style.display = "inline-block";
    this.style.border = "none";
    this.style.background = "transparent";
    this.style.overflow = "visible";
    this.tabIndex = 0;
    this.up = this.picture("up", this.imgUp);
    this.down = this.imgDown ? this.picture("down", this.imgDown) : null;
    this.hover = this.imgHover ? this.picture("hover", this.imgHover) : null;
    [this.down, this.hover].forEach(function (img) {
      if (!img) return;
      img.style.position = "absolute";
      img.style.left = "0";
      img.style.top = "0";
      img.style.display = "none";
    });
    this.refreshUp();
    this.addEventListener("mousedown", function () { button.press(); });
    this.addEventListener("mouseup", function () { button.release(); });
    this.addEventListener("keydown", function (e) { if (e.key == " ") button.press(); });
    this.addEventListener("keyup", function (e) {
      if (e.key == " ") {
        button.release();
        button.click();
      }
    });
    this.addEventListener("mouseover", function (e) {
      if (e.relatedTarget && button.contains(e.relatedTarget)) return;
      button.show(button._pressed ? button.down : button.hover);
    });
    this.addEventListener("mouseout", function (e) {
      if (e.relatedTarget && button.contains(e.relatedTarget)) return;
      button.show(null);
    });
    this.addEventListener("lostpointercapture", function () { button._pressed = false; });
    // A disabled button's clicks go nowhere.
    this.addEventListener("click", function (e) {
      if (button.disabled) e.stopImmediatePropagation();
    }, true);
    if (this.hasAttribute("default")) {
      this.addEventListener("keydown", function (e) {
        if (e.key == "Enter") e.stopPropagation();
      });
      document.addEventListener("keydown", function (e) {
        if (e.key == "Enter" && !e.repeat) button.click();
      });
    }
  }
  picture(id, src) {
    var img = document.createElement("img");
    img.id = id;
    if (src) img.src = src;
    img.alt = this.title || "";
    this.appendChild(img);
    return img;
  }
  // The up picture alone, or one of the others above it.
  show(top) {
    if (this.disabled) top = null;
    if (this.down) this.down.style.display = top === this.down ? "" : "none";
    if (this.hover) this.hover.style.display = top === this.hover ? "" : "none";
  }
  press() {
    if (this.disabled) return;
    this._pressed = true;
    this.show(this.down);
  }
  release() {
    this._pressed = false;
    this.show(this.hover);
  }
  refreshUp() {
    if (!this.up) return;
    var src = this.disabled && this.imgDisabled ? this.imgDisabled : this.imgUp;
    if (src) this.up.src = src;
    if (this.disabled) this.show(null);
  }
}

customElements.define("lumora-imagebutton", LumoraImageButton);
