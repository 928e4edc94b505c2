// A month calendar of the viewer's pages: year, month (1 to 12) and day,
// read-only or writable, and empty (valueIsNull) or holding a day.

class LumoraCalendar extends HTMLElement {
  constructor() {
    super();
    var today = new Date();
    this._year = today.getFullYear();
    this._month = today.getMonth() + 1;
    this._day = today.getDate();
    this._readOnly = false;
    this._valueIsNull = false;
  }
  connectedCallback() { this.render(); }
  get year() { return this._year; }
  set year(value) { this._year = Number(value) || this._year; this.clampDay(); this.render(); }
  get month() { return this._month; }
  set month(value) {
    value = Number(value);
    if (value >= 1 && value <= 12) this._month = value;
    this.clampDay();
    this.render();
  }
  get day() { return this._day; }
  set day(value) {
    value = Number(value);
    if (value >= 1 && value <= this.daysInMonth()) this._day = value;
    this.render();
  }
  get readOnly() { return this._readOnly; }
  set readOnly(value) { this._readOnly = !!value; this.render(); }
  get valueIsNull() { return this._valueIsNull; }
  set valueIsNull(value) { this._valueIsNull = !!value; this.render(); }
  daysInMonth() { return new Date(this._year, this._month, 0).getDate(); }
  clampDay() { this._day = Math.min(this._day, this.daysInMonth()); }
  step(months) {
    var m = this._month - 1 + months;
    this._year += Math.floor(m / 12);
    this._month = ((m % 12) + 12) % 12 + 1;
    this.clampDay();
    this.render();
  }
  render() {
    var calendar = this;
    this.textContent = "";
    var head = document.createElement("div");
    head.className = "calendarHead";
    var back = document.createElement("button");
    back.textContent = "<";
    back.addEventListener("click", function () { if (!calendar._readOnly) calendar.step(-1); });
    var ahead = document.createElement("button");
    ahead.textContent = ">";
    ahead.addEventListener("click", function () { if (!calendar._readOnly) calendar.step(1); });
    var title = document.createElement("span");
    title.textContent = new Date(this._year, this._month - 1, 1)
        .toLocaleDateString("en-US", {month: "long", year: "numeric"});
    back.disabled = ahead.disabled = this._readOnly;
    head.appendChild(back);
    head.appendChild(title);
    head.appendChild(ahead);
    this.appendChild(head);
    var table = document.createElement("table");
    table.className = "calendarGrid";
    var first = new Date(this._year, this._month - 1, 1);
    var start = new Date(this._year, this._month - 1, 1 - first.getDay());
    for (var week = 0; week < 6; week++) {
      var row = table.insertRow(-1);
      for (var d = 0; d < 7; d++) {
        var date = new Date(start.getFullYear(), start.getMonth(), start.getDate() + week * 7 + d);
        var cell = row.insertCell(-1);
        cell.textContent = date.getDate();
        var current = date.getMonth() == this._month - 1;
        cell.style.backgroundColor = current ? "gainsboro" : "silver";
        if (current && !this._valueIsNull && date.getDate() == this._day) {
          cell.style.backgroundColor = "royalblue";
          cell.style.color = "#ffffff";
        }
        cell.addEventListener("click", (function (date) {
          return function () {
            if (calendar._readOnly) return;
            calendar._year = date.getFullYear();
            calendar._month = date.getMonth() + 1;
            calendar._day = date.getDate();
            calendar._valueIsNull = false;
            calendar.render();
          };
        })(date));
      }
    }
    this.appendChild(table);
    this.style.opacity = this._readOnly ? "0.6" : "1";
  }
}

customElements.define("lumora-calendar", LumoraCalendar);
