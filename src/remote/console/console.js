// The status console: reads estado.json every few seconds and redraws the page, without reloading.
// Text from the server goes in as text, never as markup.
"use strict";

const INTERVALO_MS = 3000;
const ROTULOS = {
  bdNRCONEXOES: "Conexões (pico de sessões)",
  bdNRSTANDBY: "Sessões sem conexão listada",
  bdPORTATCP: "Porta TCP",
  bdPROVIDERS: "Providers (pico)",
  bdASYNCNOW: "Consultas assíncronas agora (pico)",
  bdASYNCCANC: "Consultas assíncronas canceladas",
  bdSTARTUP: "Tempo ativo (d:hh:mm:ss)",
};
const TIPOS = { 0: "depuração", 1: "erro", 2: "aviso", 4: "informação" };

let atualizacoes = 0;            // answers drawn so far
const vistas = new Map();        // what was first drawn at which answer: "c<ID>" and "l<numero>"

function celula(linha, texto, classe) {
  const td = document.createElement("td");
  td.textContent = texto === undefined || texto === null ? "" : String(texto);
  if (classe) td.className = classe;
  linha.appendChild(td);
  return td;
}

// Each cell carries its column's name, which the phone layout shows before the value.
function rotula(tabela) {
  const nomes = Array.from(tabela.querySelectorAll("thead th")).map((th) => th.textContent);
  for (const tr of tabela.querySelectorAll("tbody tr"))
    if (tr.cells.length === nomes.length) Array.from(tr.cells).forEach((td, i) => (td.dataset.rotulo = nomes[i]));
}

function vistaEm(chave) {
  if (!vistas.has(chave)) vistas.set(chave, atualizacoes);
  return vistas.get(chave);
}

function vazio(corpo, colunas, texto) {
  const tr = document.createElement("tr");
  const td = celula(tr, texto, "vazio");
  td.colSpan = colunas;
  corpo.appendChild(tr);
}

function mib(bytes) {
  return (bytes / 1048576).toFixed(1).replace(".", ",") + " MiB";
}

function desenhaInstantaneo(estado) {
  const corpo = document.querySelector("#instantaneo tbody");
  corpo.replaceChildren();
  const linha = (estado.instantaneo || [])[0];
  if (!linha) return vazio(corpo, 2, "Aguardando o primeiro registro do monitor.");
  for (const [campo, valor] of Object.entries(linha)) {
    const tr = document.createElement("tr");
    tr.dataset.campo = campo;
    const th = document.createElement("th");
    th.scope = "row";
    th.textContent = ROTULOS[campo] || campo;
    th.title = campo;
    tr.appendChild(th);
    celula(tr, valor);
    corpo.appendChild(tr);
  }
  const s = estado.servidor;
  document.getElementById("servidor").textContent =
    `Versão ${s.versao} · iniciado em ${s.inicio} · memória ${mib(s.memoriaResidente)} · ` +
    `TCP ${s.portaTcp} · HTTP ${s.portaHttp}`;
}

// Redraws a list's rows, one per item (or the text for none), each cell labelled with its column.
function desenhaLista(id, itens, textoVazio, preenche) {
  const tabela = document.getElementById(id);
  const corpo = tabela.querySelector("tbody");
  corpo.replaceChildren();
  if (!itens.length) return vazio(corpo, tabela.querySelectorAll("thead th").length, textoVazio);
  for (const item of itens) {
    const tr = document.createElement("tr");
    preenche(tr, item);
    corpo.appendChild(tr);
  }
  rotula(tabela);
}

function desenhaConexoes(estado) {
  const sessoes = estado.sessoes;
  document.getElementById("sessoes").textContent = `(sessões: ${sessoes.tcp} TCP, ${sessoes.http} HTTP)`;
  desenhaLista("conexoes", estado.conexoes, "Nenhum cliente conectado.", (tr, c) => {
    tr.dataset.id = c.ID;
    tr.dataset.vistaEm = vistaEm("c" + c.ID + "/" + c.Pc_Name);
    for (const valor of [c.ID, c.User_Windows, c.Pc_Name, c.IP_Client]) celula(tr, valor);
  });
}

function desenhaTrabalhadores(estado) {
  desenhaLista("trabalhadores", estado.trabalhadores, "Nenhum processo executou ainda.", (tr, t) => {
    tr.dataset.nome = t.nome;
    celula(tr, t.nome);
    celula(tr, t.executando ? `em execução desde ${t.inicio}` : `${t.inicio} (${t.duracaoMs} ms)`);
    let resultado = t.execucoes === 0 ? "—" : t.falhou ? t.resultado || "falhou" : "OK";
    if (t.mensagem) resultado += `\nÚltima mensagem (${t.quandoMensagem}): ${t.mensagem.replace(/\r\n?/g, "\n")}`;
    celula(tr, resultado, t.execucoes === 0 ? "" : t.falhou ? "falhou" : "ok").style.whiteSpace = "pre-wrap";
    celula(tr, t.execucoes);
    celula(tr, t.falhas);
  });
}

function desenhaLog(estado) {
  const lista = document.getElementById("log");
  lista.replaceChildren();
  const entradas = estado.log.slice().reverse();  // newest first
  if (!entradas.length) {
    const li = document.createElement("li");
    li.className = "vazio";
    li.textContent = "Nenhuma mensagem desde o início.";
    return lista.appendChild(li);
  }
  for (const e of entradas) {
    const li = document.createElement("li");
    li.className = "tipo-" + e.tipo;
    li.dataset.numero = e.numero;
    li.dataset.vistaEm = vistaEm("l" + e.numero);
    const quando = document.createElement("time");
    quando.textContent = `${e.quando} · ${TIPOS[e.tipo] || e.tipo}`;
    li.appendChild(quando);
    li.appendChild(document.createTextNode(e.texto.replace(/\r\n?/g, "\n")));  // the suite's CR breaks
    lista.appendChild(li);
  }
}

function situacao(texto, falha) {
  const p = document.getElementById("situacao");
  p.textContent = texto;
  p.classList.toggle("falha", falha);
  p.dataset.atualizacoes = atualizacoes;
}

async function atualiza() {
  // The page's own address may carry the login (user:password@host); requests must not.
  const endereco = new URL("estado.json", location.origin + location.pathname);
  try {
    const resposta = await fetch(endereco, { cache: "no-store", credentials: "same-origin" });
    if (resposta.status === 401) {
      situacao("A senha não vale mais: recarregue a página para entrar de novo.", true);
      return;
    }
    if (!resposta.ok) throw new Error("HTTP " + resposta.status);
    const estado = await resposta.json();
    atualizacoes += 1;
    desenhaInstantaneo(estado);
    desenhaConexoes(estado);
    desenhaTrabalhadores(estado);
    desenhaLog(estado);
    situacao(`Atualizado em ${estado.servidor.agora}; a cada ${INTERVALO_MS / 1000} s.`, false);
  } catch (erro) {
    situacao(`Sem resposta do servidor (${new Date().toLocaleTimeString("pt-BR")}): ${erro.message}`, true);
  }
  setTimeout(atualiza, INTERVALO_MS);
}

atualiza();
