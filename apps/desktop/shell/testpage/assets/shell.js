// Stand-in page of the desktop shell, embedded when the real page has not been built.
const invoke = window.__VELMORA_INTERNAL__ && window.__VELMORA_INTERNAL__.invoke;
const root = document.getElementById("root");
root.innerHTML = `<main><h1>Velmora</h1><p>Tandrel</p><div id="buttons"></div><pre id="out"></pre></main>`;
const out = document.getElementById("out");
const show = (v) => { out.textContent = typeof v === "string" ? v : JSON.stringify(v, null, 2); };
for (const name of ["tandrel_status", "tandrel_start", "tandrel_stop", "tandrel_restart", "tandrel_doctor"]) {
  const b = document.createElement("button");
  b.textContent = name;
  b.onclick = () => (invoke ? invoke(name).then(show, show) : show("not in the desktop program"));
  document.getElementById("buttons").appendChild(b);
}
if (invoke) invoke("tandrel_status").then(show, show);
