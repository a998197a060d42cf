
SELECT SUM(cnt) executions
      ,SUM(sts[15]) errors
      ,SUM(sts[9]) total_result_docs
      ,MIN(sts[10]) min_result_docs
      ,MAX(sts[11]) max_result_docs
      ,ROUND(SUM(sts[9])/total_cnt) avg_result_docs
      ,MIN(sts[40]) min_fetched_docs
      ,MAX(sts[41]) max_fetched_docs
      ,ROUND(SUM(sts[39])/total_cnt) avg_fetched_docs
      ,round(c_time/el_time*100,2) cpu_perc
      ,round(fetch_time/el_time*100,2) fetch_perc
      ,ROUND(el_time) total_elapsed_time
      ,sqlID
      ,uncompress(txt) statement
FROM `b`.`s`.`c` as awr
WHERE meta(awr).id BETWEEN "awrs::2024-03-01T09:00:00" AND "awrs::2024-03-01T11:00:00~" AND NOT REGEXP_LIKE(meta(awr).id, "^awrs::2024-03-01T11:00:00[.][0-9]*[1-9].*$")
GROUP BY sqlID, txt
LETTING fetch_time = SUM(sts[21]), el_time = SUM(sts[0]), c_time = SUM(sts[3]), total_cnt = SUM(cnt)
ORDER BY SUM(cnt) DESC, sqlID LIMIT 3