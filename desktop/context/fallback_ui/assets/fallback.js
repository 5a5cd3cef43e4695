// Stands in for the interface in builds made without the ui project.
const note = document.createElement("p");
note.textContent = "Tidewell 界面尚未构建。";
document.getElementById("app").appendChild(note);
