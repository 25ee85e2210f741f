// Fetches the interface list from the appliance and shows it as a table.
"use strict";

const endpoint = "/vorn/latest/system/";

function showError(text) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.className = "status error";
  document.getElementById("interfaces").hidden = true;
}

function showInterfaces(list) {
  const table = document.getElementById("interfaces");
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const iface of list) {
    const row = body.insertRow();
    for (const value of [iface.name, iface.v4address, iface.v6address]) {
      row.insertCell().textContent = value || "—";
    }
  }
  const status = document.getElementById("status");
  status.textContent = list.length === 0 ? "No interfaces configured." :
      `${list.length} interface${list.length === 1 ? "" : "s"}.`;
  status.className = "status";
  table.hidden = false;
}

async function load() {
  try {
    const response = await fetch(endpoint, { cache: "no-store" });
    if (!response.ok) {
      showError(`Error: the appliance answered ${response.status} ${response.statusText}`.trim());
      return;
    }
    const doc = await response.json();
    showInterfaces(doc.interfaces);
  } catch (e) {
    showError(`Error: could not read the interfaces (${e.message})`);
  }
}

document.getElementById("refresh").addEventListener("click", load);
load();
