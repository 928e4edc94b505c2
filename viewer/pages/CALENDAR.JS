// A month calendar of the viewer's pages: year, month (1 to 12) and day,
// read-only or writable, and empty (valueIsNull) or holding a day. Its
// colours, its cells' look, its grid lines' colour and whether it shows the
// month selectors are settings of the page that places it.

class LumoraCalendar extends HTMLElement {
  constructor() {
    super();
    var today = new Date();
    this._year = today.getFullYear();
    this._month = today.getMonth() + 1;
    this._day = today.getDate();
    this._readOnly = false;
    this._valueIsNull = false;
    this._look = {currentMonthColor: "gainsboro", otherMonthColor: "silver", selectedDayColor: "royalblue",
                  selectedDayBold: false, gridCellEffect: "flat", gridLinesColor: "", showDateSelectors: true};
  }
  connectedCallback() { this.render(); }
  get currentMonthColor() { return this._look.currentMonthColor; }
  set currentMonthColor(value) { this.setLook("currentMonthColor", String(value)); }
  get otherMonthColor() { return this._look.otherMonthColor; }
  set otherMonthColor(value) { this.setLook("otherMonthColor", String(value)); }
  get selectedDayColor() { return this._look.selectedDayColor; }
  set selectedDayColor(value) { this.setLook("selectedDayColor", String(value)); }
  get selectedDayBold() { return this._look.selectedDayBold; }
  set selectedDayBold(value) { this.setLook("selectedDayBold", !!value); }
  // "raised", "flat" or "sunken"
  get gridCellEffect() { return this._look.gridCellEffect; }
  set gridCellEffect(value) { this.setLook("gridCellEffect", String(value)); }
  get gridLinesColor() { return this._look.gridLinesColor; }
  set gridLinesColor(value) { this.setLook("gridLinesColor", String(value)); }
  get showDateSelectors() { return this._look.showDateSelectors; }
  set showDateSelectors(value) { this.setLook("showDateSelectors", !!value); }
  setLook(name, value) {
    this._look[name] = value;
    this.render();
  }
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
    back.style.visibility = ahead.style.visibility = this._look.showDateSelectors ? "" : "hidden";
    head.appendChild(back);
    head.appendChild(title);
    head.appendChild(ahead);
    this.appendChild(head);
    var look = this._look;
    var table = document.createElement("table");
    table.className = "calendarGrid";
    if (look.gridLinesColor) {
      table.style.borderCollapse = "collapse";
      table.style.backgroundColor = look.gridLinesColor;
    }
    var cellBorder = look.gridCellEffect == "flat" ? "none"
                   : "2px " + (look.gridCellEffect == "sunken" ? "inset" : "outset");
    var first = new Date(this._year, this._month - 1, 1);
    var start = new Date(this._year, this._month - 1, 1 - first.getDay());
    for (var week = 0; week < 6; week++) {
      var row = table.insertRow(-1);
      for (var d = 0; d < 7; d++) {
        var date = new Date(start.getFullYear(), start.getMonth(), start.getDate() + week * 7 + d);
        var cell = row.insertCell(-1);
        cell.textContent = date.getDate();
        var current = date.getMonth() == this._month - 1;
        cell.style.backgroundColor = current ? look.currentMonthColor : look.otherMonthColor;
        cell.style.border = cellBorder;
        if (look.gridLinesColor) cell.style.outline = "1px solid " + look.gridLinesColor;
        if (current && !this._valueIsNull && date.getDate() == this._day) {
          cell.className = "selectedDay";
          cell.style.backgroundColor = look.selectedDayColor;
          cell.style.color = "#ffffff";
          if (look.selectedDayBold) cell.style.fontWeight = "bold";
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
