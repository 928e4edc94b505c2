// An event relay of a page: the handler receives one event of the object
// the relay is set to, and nothing once it is set to another or to null.
// Each object is listened to once for the page's life; the relay only
// decides whose events pass.
function EventRelay(eventName, handler) {
  this.eventName = eventName;
  this.handler = handler;
  this.object = null;
  this.listened = [];
}

EventRelay.prototype.setObject = function (object) {
  this.object = object || null;
  if (!object || this.listened.indexOf(object) >= 0) return;
  var relay = this;
  object.attachEvent(this.eventName, function () {
    if (relay.object === object) relay.handler.apply(null, arguments);
  });
  this.listened.push(object);
};
